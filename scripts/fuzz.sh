#!/usr/bin/env bash
# Builds the hex parser's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for FUZZ_SECONDS seconds (60 unless
# set). Any finding fails the script and leaves the input in build-fuzz/artifacts.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${RUN_PACKAGES[@]}" clang libclang-rt-14-dev
build_preset fuzz

DIR="$ROOT/build-fuzz"
mkdir -p "$DIR/corpus/hex" "$DIR/artifacts"
# A few seeds shaped like what the program converts.
printf '00AB7F' >"$DIR/corpus/hex/seed-upper"
printf '0a0B' >"$DIR/corpus/hex/seed-mixed"
printf '4142 43' >"$DIR/corpus/hex/seed-space"
printf '4142\r\n4344' >"$DIR/corpus/hex/seed-lines"
printf '41G' >"$DIR/corpus/hex/seed-odd"
printf '48656C6C6F2C20776972652076616E65210D0A\0xyz' >"$DIR/corpus/hex/seed-longer-length"

"$DIR/fuzz/fuzz_hex" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$DIR/artifacts/" "$DIR/corpus/hex"
