#!/usr/bin/env bash
# Sets up what is missing to build and run the program (no test tool, no sound server), builds the
# program alone (preset "app", build/app) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh run
cmake --preset app
cmake --build --preset app -j "$(nproc)"
PLIMO_BUILD_DIR=$root/build/app exec bash scripts/run-program.sh "$@"
