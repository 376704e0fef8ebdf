#!/usr/bin/env bash
# Installs what is missing, builds the program alone in the Release tree (the
# tests are scripts/test.sh's, in the same tree) and starts Wirevane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A run that only asks for the options or the version gets just the answer:
# the installing and building say something only when they fail.
answer_only=false
if [ $# -gt 0 ]; then
  answer_only=true
  for arg in "$@"; do
    case $arg in
      -h | --help | --help-all | -v | --version) ;;
      *) answer_only=false ;;
    esac
  done
fi

if $answer_only; then
  if ! chatter=$( (ensure_packages "${RUN_PACKAGES[@]}" && build_preset release --target wirevane) 2>&1); then
    printf '%s\n' "$chatter" >&2
    exit 1
  fi
else
  ensure_packages "${RUN_PACKAGES[@]}"
  build_preset release --target wirevane
fi
exec "$ROOT/build/bin/wirevane" "$@"
