#!/usr/bin/env bash
# Sets up every dependency, then builds and runs the whole suite:
#   build/        default library on the virtual EtherCAT segment (plus the 1.2.9 variant)
#   build-arm64/  the arm64 build with the NPU backend, cross-compiled, tested under qemu-user
#   build-arm64-soem/  the arm64 build with the real SOEM master, its card-less tests under qemu-user
#   build-soem/   the real SOEM master, tested where no robot is needed
#   build-tsan/   the suite under ThreadSanitizer
#   build-asan/   the suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and the Python module's tests. It takes no arguments:
#
#   bash scripts/test.sh                            everything (well over ten minutes the first time)
#   TAVRIN_SKIP_SANITIZERS=1 bash scripts/test.sh   without build-tsan/ and build-asan/ (quicker)
#   JOBS=4 bash scripts/test.sh                     build and test with 4 jobs (default: all cores)
set -uo pipefail

USAGE="usage: bash scripts/test.sh   (no arguments; environment: TAVRIN_SKIP_SANITIZERS=1, JOBS=N)"
if [ $# -gt 1 ]; then echo "$USAGE" >&2; exit 2; fi
case "${1:-}" in
  # The whole leading comment, however long it grows.
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
  "") ;;
  -*) echo "test.sh: unknown option '$1'" >&2; echo "$USAGE" >&2; exit 2 ;;
  *) echo "test.sh: takes no arguments, got '$1'" >&2; echo "$USAGE" >&2; exit 2 ;;
esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# Set-up sees only Debian's own paths, as on a stock machine: nothing it uses may come from elsewhere.
env PATH=/usr/sbin:/usr/bin:/sbin:/bin bash scripts/setup.sh || exit 1

JOBS=${JOBS:-$(nproc)}
failures=0
summary=()
failed_test_dirs=()

build_and_test() {
  local dir=$1; shift
  echo "=== $dir: configure and build"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; failures=$((failures + 1)); summary+=("$dir: configure failed"); return
  fi
  if ! cmake --build "$dir" -j "$JOBS"; then
    failures=$((failures + 1)); summary+=("$dir: build failed"); return
  fi
  echo "=== $dir: ctest"
  if (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300); then
    summary+=("$dir: passed")
  else
    failures=$((failures + 1)); summary+=("$dir: FAILED"); failed_test_dirs+=("$dir")
  fi
}

build_and_test build
echo "=== build: shipped object files"
if cmake --build build --target objects -j "$JOBS"; then
  summary+=("objects: built")
else
  failures=$((failures + 1)); summary+=("objects: build FAILED")
fi
# The installed kit as a user gets it: build/ installed into a temporary prefix and moved, the
# README's example program built against it as an outside project and run on the virtual robot
# through scripts/run_demo.sh --program, the installed programs' RUNPATHs, and the kit configured
# by another project with add_subdirectory.
echo "=== install: build/ installed, example/user_program built against it and run"
if "$ROOT/.deps/venv/bin/python" -m pytest -q tests/install; then
  summary+=("install: passed (installed tree, outside example program run, RUNPATHs, add_subdirectory)")
else
  failures=$((failures + 1)); summary+=("install: FAILED")
fi
# The arm64 build with the NPU backend on the RKNN runtime stand-in, cross-compiled and run under
# qemu-user: the NPU tests (label arm64) and the shared tests that run under emulation
# (arm64-shared; see tests/CMakeLists.txt for the few that cannot).
echo "=== build-arm64: configure and build (cross, NPU backend)"
mkdir -p build-arm64
if cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
     -DTAVRIN_NPU_BUILD=ON -DTAVRIN_BUILD_LEGACY=OFF -DTAVRIN_BUILD_PYTHON=OFF \
     -DTAVRIN_BUILD_BENCH=OFF >build-arm64/configure.log 2>&1 &&
   cmake --build build-arm64 -j "$JOBS" && cmake --build build-arm64 --target objects -j "$JOBS"; then
  echo "=== build-arm64: ctest under qemu-aarch64"
  if (cd build-arm64 && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300 -L '^arm64'); then
    summary+=("build-arm64: passed (NPU and emulated shared tests, arm64 objects built)")
  else
    failures=$((failures + 1)); summary+=("build-arm64: FAILED"); failed_test_dirs+=(build-arm64)
  fi
else
  cat build-arm64/configure.log
  failures=$((failures + 1)); summary+=("build-arm64: build FAILED")
fi
# The board's build: arm64 with the real SOEM master (cross-compiled by set-up into
# .deps/soem-arm64) and the NPU backend. Only the programs its tests need are built; the SOEM tests
# that need no network card, and the demonstration program on a missing card, run under qemu-user
# (label arm64-shared; the probe test starts a second arm64 program and is left out).
echo "=== build-arm64-soem: configure and build (cross, SOEM master, NPU backend)"
mkdir -p build-arm64-soem
if cmake -S . -B build-arm64-soem -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
     -DTAVRIN_ETHERCAT_BACKEND=soem -DTAVRIN_NPU_BUILD=ON -DTAVRIN_BUILD_LEGACY=OFF \
     -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF >build-arm64-soem/configure.log 2>&1 &&
   cmake --build build-arm64-soem -j "$JOBS" \
     --target tavrin_hardware tavrin_control tavrin_user demo_controller rt_ethercat_soem_test; then
  echo "=== build-arm64-soem: ctest under qemu-aarch64, and its installed tree"
  if (cd build-arm64-soem && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300 -L '^arm64') &&
     TAVRIN_BOARD_BUILD_DIR=build-arm64-soem "$ROOT/.deps/venv/bin/python" -m pytest -q \
       tests/install/test_install.py -k board_build; then
    summary+=("build-arm64-soem: passed (SOEM tests without a network card, under emulation; installed tree)")
  else
    failures=$((failures + 1)); summary+=("build-arm64-soem: FAILED"); failed_test_dirs+=(build-arm64-soem)
  fi
else
  cat build-arm64-soem/configure.log
  failures=$((failures + 1)); summary+=("build-arm64-soem: build FAILED")
fi
build_and_test build-soem -DTAVRIN_ETHERCAT_BACKEND=soem -DTAVRIN_BUILD_LEGACY=OFF \
  -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp"
  export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
  build_and_test build-tsan -DTAVRIN_SANITIZER=thread -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
  build_and_test build-asan -DTAVRIN_SANITIZER=address -DTAVRIN_BUILD_PYTHON=ON -DTAVRIN_BUILD_BENCH=OFF
  unset TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS
fi

# The Python module of the AddressSanitizer build, in the kit's interpreter with the sanitizer
# runtimes preloaded. Leak detection is off: the interpreter does not free everything at exit.
if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ] && compgen -G "build-asan/bindings/tavrin_interface*.so" >/dev/null; then
  echo "=== pytest: the module under AddressSanitizer"
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
  if LD_PRELOAD="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)" \
     ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
     TAVRIN_BUILD_DIR=build-asan "$ROOT/.deps/venv/bin/python" -m pytest -q tests/python/test_tavrin_interface.py; then
    summary+=("pytest (AddressSanitizer module): passed")
  else
    failures=$((failures + 1)); summary+=("pytest (AddressSanitizer module): FAILED")
  fi
fi

if [ -f tests/fuzz/run_fuzz.sh ]; then
  echo "=== fuzz: remote frame parser (${FUZZ_SECONDS:-30} s)"
  if FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash tests/fuzz/run_fuzz.sh; then
    summary+=("fuzz: passed")
  else
    failures=$((failures + 1)); summary+=("fuzz: FAILED")
  fi
  echo "=== fuzz: simulator packets (${FUZZ_SECONDS:-30} s)"
  if FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash tests/fuzz/run_fuzz.sh sim_packet_fuzz; then
    summary+=("fuzz (simulator packets): passed")
  else
    failures=$((failures + 1)); summary+=("fuzz (simulator packets): FAILED")
  fi
fi

if compgen -G "tests/python/test_*.py" >/dev/null; then
  echo "=== pytest"
  if PYTHONPATH="$ROOT/build/bindings" "$ROOT/.deps/venv/bin/python" -m pytest -q tests/python; then
    summary+=("pytest: passed")
  else
    failures=$((failures + 1)); summary+=("pytest: FAILED")
  fi
fi

echo "=== summary"
printf '  %s\n' "${summary[@]}"
if [ "${#failed_test_dirs[@]}" -gt 0 ]; then
  echo "=== failed tests"
  for dir in "${failed_test_dirs[@]}"; do bash scripts/ctest_failures.sh "$dir"; done
fi
[ "$failures" -eq 0 ]
