#!/usr/bin/env bash
# Sets up, builds, and runs the kit's main job on the virtual robot in example/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
python3 tools/make_policies.py example/vora

if [ ! -x build/src/demo_controller ]; then
  echo "The demonstration program is not built yet: this checkout holds the foundation only."
  echo "Built the libraries and the example policies in example/vora; run the tests with scripts/test.sh."
  exit 0
fi
exec bash scripts/run_demo.sh
