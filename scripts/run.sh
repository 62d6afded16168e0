#!/usr/bin/env bash
# The kit's main job: sets up what the demonstration needs, builds demo_controller, and runs it
# on the virtual robot in example/, driven by the remote-control emulator.
#
#   bash scripts/run.sh                  play the scripted session (example/remote_session.txt)
#   bash scripts/run.sh --interactive    drive the robot from the keyboard (q ends the run)
#   bash scripts/run.sh SESSION.txt      play another session file
#
# Set-up is `scripts/setup.sh --demo` (no SOEM); the build is build/ with only the targets the run
# uses (demo_controller, and bench/jitter_probe for the summary). scripts/test.sh builds all.
set -euo pipefail

USAGE="usage: bash scripts/run.sh [--interactive | SESSION.txt]"
if [ $# -gt 1 ]; then echo "$USAGE" >&2; exit 2; fi
case "${1:-}" in
  -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  ""|--interactive) ;;
  -*) echo "run.sh: unknown option '$1'" >&2; echo "$USAGE" >&2; exit 2 ;;
  *) [ -f "$1" ] || { echo "run.sh: no session file '$1'" >&2; echo "$USAGE" >&2; exit 2; } ;;
esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
step() { printf '[run] %s\n' "$*"; }

step "dependencies (scripts/setup.sh --demo)"
bash scripts/setup.sh --demo
step "configure build/"
mkdir -p build
cmake -S . -B build -G Ninja >build/configure.log 2>&1 || { cat build/configure.log >&2; exit 1; }
targets=(demo_controller)
# The summary quotes this machine's wake-up latency; the probe comes with the benchmarks.
grep -q '^TAVRIN_BUILD_BENCH:BOOL=ON' build/CMakeCache.txt && targets+=(jitter_probe)
step "build ${targets[*]} (first time: about 30 s on 8 cores)"
cmake --build build -j "$(nproc)" --target "${targets[@]}"

# The example policies are generated; a changed generator writes them again.
if [ ! -f example/vora/policy_walk.onnx ] || [ ! -f example/vora/policy_run.onnx ] \
   || [ tools/make_policies.py -nt example/vora/policy_walk.onnx ]; then
  step "write the example test policies into example/vora"
  .deps/venv/bin/python tools/make_policies.py example/vora
fi

exec bash scripts/run_demo.sh "$@"
