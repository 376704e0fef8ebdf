#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite, one stage per
# preset: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests under ThreadSanitizer, the hex parser under the fuzzer,
# and last the Release build, whose CTest summary closes the run.
#
#   bash scripts/test.sh            every stage
#   bash scripts/test.sh tsan       one stage (asan, tsan, fuzz or release)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

STAGES=(asan tsan fuzz release)
if [ $# -gt 0 ]; then
  for stage in "$@"; do
    [[ " ${STAGES[*]} " == *" $stage "* ]] || { echo "unknown stage: $stage (one of: ${STAGES[*]})" >&2; exit 2; }
  done
  STAGES=("$@")
fi

ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

for stage in "${STAGES[@]}"; do
  echo "== $stage"
  if [ "$stage" = fuzz ]; then
    build_preset fuzz
    # The fuzzer keeps one core busy for its minute; when the release stage
    # follows, the other core builds the Release program meanwhile, and stops
    # with the fuzzer (ninja keeps what it finished). Its output is left to
    # the release stage's build, which reports any error.
    prebuild=
    if [[ " ${STAGES[*]} " == *" release "* ]]; then
      (cd "$ROOT" && cmake --preset release >/dev/null)
      (cd "$ROOT" && exec setsid cmake --build --preset release -j 1 --target wirevane >/dev/null 2>&1) &
      prebuild=$!
    fi
    status=0
    bash "$ROOT/scripts/fuzz.sh" || status=$?
    if [ -n "$prebuild" ]; then
      kill -TERM -- -"$prebuild" 2>/dev/null || true
      wait "$prebuild" || true
    fi
    [ "$status" -eq 0 ] || exit "$status"
    continue
  fi
  build_preset "$stage"
  # The benchmarks are not run here, but they must keep building.
  if [ "$stage" = release ]; then
    cmake --build "$ROOT/build" --target benchmarks -j "$JOBS"
  fi
  (cd "$ROOT" && ctest --preset "$stage" -j "$JOBS")
done
