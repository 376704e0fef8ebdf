#!/usr/bin/env bash
# Builds the benchmarks and runs each; every figure is printed beside its
# reference, measured in the same run. Exits 0 when every benchmark ran.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" xxd
export QT_QPA_PLATFORM=offscreen
build_preset bench
status=0
for bench in "$ROOT"/build-bench/bench/bench_*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
