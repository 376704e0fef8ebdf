#!/usr/bin/env bash
# Installs what is missing, builds a Release build and starts Wirevane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}"
build_preset release
exec "$ROOT/build/src/app/wirevane" "$@"
