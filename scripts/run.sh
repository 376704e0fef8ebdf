#!/usr/bin/env bash
# Installs what is missing, builds the program alone in the Release tree (the
# tests are scripts/test.sh's, in the same tree) and starts Wirevane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}"
build_preset release --target wirevane
exec "$ROOT/build/src/app/wirevane" "$@"
