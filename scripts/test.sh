#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the hex parser under the fuzzer, and last the Release build,
# whose CTest summary closes the run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIREVANE_SANITIZE=address,undefined
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS" -LE gui-e2e

echo "== ThreadSanitizer (threaded tests)"
BUILD_TARGETS="tst_classSocketRecv tst_formMain" \
  configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIREVANE_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
  ctest --test-dir "$ROOT/build-tsan" --output-on-failure -L threads

echo "== Fuzzing the hex parser"
bash "$ROOT/scripts/fuzz.sh"

echo "== Release"
configure_and_build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
