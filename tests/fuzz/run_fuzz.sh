#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs it for a bounded time.
#   run_fuzz.sh [TARGET]   remote_frame_fuzz (default: the serial remote's frame parser) or
#                          sim_packet_fuzz (the simulator client's receive and decoders)
# Exits non-zero when the build fails or the fuzzer finds a crash; the crashing input is kept in
# build-fuzz/fuzz-artifacts/.
#   FUZZ_SECONDS  how long to fuzz (default 60)
#   JOBS          build parallelism (default 8)
set -euo pipefail

TARGET=${1:-remote_frame_fuzz}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="$ROOT/build-fuzz"
CORPUS="$BUILD/${TARGET%_fuzz}_corpus"
ARTIFACTS="$BUILD/fuzz-artifacts"
mkdir -p "$BUILD" "$CORPUS" "$ARTIFACTS"

echo "=== build-fuzz: configure and build $TARGET"
if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTAVRIN_SANITIZER= \
    -DTAVRIN_BUILD_LEGACY=OFF -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF \
    >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log"
  exit 1
fi
cmake --build "$BUILD" --target "$TARGET" -j "${JOBS:-8}"

seed() { printf "$2" >"$CORPUS/$1"; }
case "$TARGET" in
  remote_frame_fuzz)
    # The remote's two sample frames in one read each, and a disconnect reply.
    seed stick_frame '\x89\x55\xaa\x00\x02\x00\x03\x84\x69\x37'
    seed key_frame '\x89\x55\xaa\x00\x01\x08\x00\x01\xcf\x34'
    seed disconnect '\x8f\x55\xaa\x00\x01\x08\x00\x01\xcf\x34OK+D0123456789abcdefgh0123456'
    ;;
  sim_packet_fuzz)
    # A short datagram, then a state packet; a command packet alone.
    seed state_packets '\x00\x00\x00\x10\x00abcdefghijklmnop\x00\x80\x00\x07\x00short'
    seed command_packet '\x01\x00\x00\x00\x00\x00\x80'
    ;;
esac

echo "=== $TARGET: ${FUZZ_SECONDS:-60} s"
# libFuzzer reports every new input; keep that in a log and show its end.
LOG="$BUILD/${TARGET%_fuzz}_fuzz.log"
if ! "$BUILD/tests/fuzz/$TARGET" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" "$CORPUS" >"$LOG" 2>&1; then
  tail -n 60 "$LOG"
  exit 1
fi
tail -n 12 "$LOG"
