#!/usr/bin/env bash
# Installs what is missing, builds a Release build and starts Wirevane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}"
configure_and_build build -DCMAKE_BUILD_TYPE=Release
exec "$ROOT/build/src/app/wirevane" "$@"
