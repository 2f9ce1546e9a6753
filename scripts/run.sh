#!/usr/bin/env bash
# Sets up what is missing, builds and starts the tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/bin/PLIMO ]; then
  exec build/default/bin/PLIMO "$@"
fi
echo "The window is not built yet: the audio library and its tests are."
