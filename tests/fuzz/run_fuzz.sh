#!/usr/bin/env bash
# Builds the serial remote's frame fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for a bounded time.
# Exits non-zero when the build fails or the fuzzer finds a crash; the crashing input is kept in
# build-fuzz/fuzz-artifacts/.
#   FUZZ_SECONDS  how long to fuzz (default 60)
#   JOBS          build parallelism (default 8)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="$ROOT/build-fuzz"
CORPUS="$BUILD/remote_frame_corpus"
ARTIFACTS="$BUILD/fuzz-artifacts"
mkdir -p "$BUILD" "$CORPUS" "$ARTIFACTS"

echo "=== build-fuzz: configure and build remote_frame_fuzz"
if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTAVRIN_SANITIZER= \
    -DTAVRIN_BUILD_LEGACY=OFF -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF \
    >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log"
  exit 1
fi
cmake --build "$BUILD" --target remote_frame_fuzz -j "${JOBS:-8}"

# Seeds: the remote's two sample frames in one read each, and a disconnect reply.
seed() { printf "$2" >"$CORPUS/$1"; }
seed stick_frame '\x89\x55\xaa\x00\x02\x00\x03\x84\x69\x37'
seed key_frame '\x89\x55\xaa\x00\x01\x08\x00\x01\xcf\x34'
seed disconnect '\x8f\x55\xaa\x00\x01\x08\x00\x01\xcf\x34OK+D0123456789abcdefgh0123456'

echo "=== remote_frame_fuzz: ${FUZZ_SECONDS:-60} s"
# libFuzzer reports every new input; keep that in a log and show its end.
if ! "$BUILD/tests/fuzz/remote_frame_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" "$CORPUS" >"$BUILD/fuzz.log" 2>&1; then
  tail -n 60 "$BUILD/fuzz.log"
  exit 1
fi
tail -n 12 "$BUILD/fuzz.log"
