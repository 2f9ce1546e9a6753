#!/usr/bin/env bash
# Starts the built program (it builds nothing). The build folder is PLIMO_BUILD_DIR, by default
# build/app (what scripts/run.sh builds), else build/default. Without a display it runs on a
# private X virtual frame buffer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLIMO_BUILD_DIR:-}
if [ -z "$build" ]; then
  build=$root/build/app
  [ -x "$build/bin/PLIMO" ] || build=$root/build/default
fi
exe=$build/bin/PLIMO
if [ ! -x "$exe" ]; then
  echo "run-program: $exe is not built" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "$exe" "$@"
fi
exec "$exe" "$@"
