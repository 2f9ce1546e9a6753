#!/usr/bin/env bash
# Sets up what is missing, builds, starts a private sound server and runs every test.
#   scripts/test.sh            the default build and all tests
#   scripts/test.sh --full     also the sanitizer builds and a bounded run of every fuzz target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
full=0
[ "${1:-}" = "--full" ] && full=1
jobs=$(nproc)

bash scripts/install-deps.sh

# The audio tests run against a sound server of our own with null sinks, never the user's:
# PLIMO_SOUND_SERVER=pulseaudio (the default) or pipewire.
case "${PLIMO_SOUND_SERVER:-pulseaudio}" in
  pulseaudio) server=scripts/pulse-test-server.sh ;;
  pipewire) server=scripts/pipewire-test-server.sh ;;
  *) echo "PLIMO_SOUND_SERVER: pulseaudio or pipewire" >&2; exit 2 ;;
esac
eval "$(bash "$server" start)"
trap 'bash "$server" stop >/dev/null 2>&1 || true' EXIT

export QT_QPA_PLATFORM=offscreen

cmake --preset default
cmake --build --preset default -j "$jobs"
# The audio tests run last and alone: they share the server's sinks and measure real time, which
# a machine busy with the other tests would disturb.
ctest --preset default -j "$jobs" -LE audio
ctest --preset default -L audio --repeat until-pass:2

if [ $full -eq 1 ]; then
  cmake --preset asan
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs"

  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 ctest --preset tsan -j "$jobs" --no-tests=ignore

  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  bash scripts/run-fuzzers.sh build/fuzz "${PLIMO_FUZZ_SECONDS:-60}"
fi
echo "All tests passed."
