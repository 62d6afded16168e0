#!/usr/bin/env bash
# Sets up, builds, and runs the kit's main job: demo_controller on the virtual robot in example/,
# driven by the scripted remote session (arguments go to scripts/run_demo.sh, e.g. --interactive).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
.deps/venv/bin/python tools/make_policies.py example/vora

if [ ! -x build/src/demo_controller ]; then
  echo "build/src/demo_controller was not built; see the build output above." >&2
  exit 1
fi
exec bash scripts/run_demo.sh "$@"
