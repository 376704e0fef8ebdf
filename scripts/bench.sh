#!/usr/bin/env bash
# Builds the benchmarks and runs each; every figure is printed beside its
# reference, measured in the same run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" xxd
export QT_QPA_PLATFORM=offscreen
configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DWIREVANE_BENCH=ON -DWIREVANE_TESTS=OFF
status=0
for bench in "$ROOT"/build-bench/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
