#!/usr/bin/env bash
# Sets up every dependency, then builds and runs the whole suite:
#   build/        default library on the virtual EtherCAT segment (plus the 1.2.9 variant)
#   build-soem/   the real SOEM master, tested where no robot is needed
#   build-tsan/   the suite under ThreadSanitizer
#   build-asan/   the suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and the Python module's tests. Set TAVRIN_SKIP_SANITIZERS=1 for a quicker local run.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# Set-up sees only Debian's own paths, as on a stock machine: nothing it uses may come from elsewhere.
env PATH=/usr/sbin:/usr/bin:/sbin:/bin bash scripts/setup.sh || exit 1

JOBS=${JOBS:-$(nproc)}
failures=0
summary=()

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
    failures=$((failures + 1)); summary+=("$dir: FAILED")
  fi
}

build_and_test build
echo "=== build: shipped object files"
if cmake --build build --target objects -j "$JOBS"; then
  summary+=("objects: built")
else
  failures=$((failures + 1)); summary+=("objects: build FAILED")
fi
build_and_test build-soem -DTAVRIN_ETHERCAT_BACKEND=soem -DTAVRIN_BUILD_LEGACY=OFF \
  -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp"
  export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
  build_and_test build-tsan -DTAVRIN_SANITIZER=thread -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
  build_and_test build-asan -DTAVRIN_SANITIZER=address -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
  unset TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ -f tests/fuzz/run_fuzz.sh ]; then
  echo "=== fuzz: remote frame parser (${FUZZ_SECONDS:-60} s)"
  if FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash tests/fuzz/run_fuzz.sh; then
    summary+=("fuzz: passed")
  else
    failures=$((failures + 1)); summary+=("fuzz: FAILED")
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
[ "$failures" -eq 0 ]
