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

# The audio tests run against sound servers of our own with null sinks, never the user's:
# PLIMO_SOUND_SERVER lists them (pulseaudio, pipewire; both by default), PLIMO_TEST_BACKENDS the
# backends each one is tested with ("default": the one chosen when PLIMO_AUDIO_BACKEND is unset).
servers=${PLIMO_SOUND_SERVER:-pulseaudio pipewire}
backends=${PLIMO_TEST_BACKENDS:-default alsa}
# The PipeWire script exports its folder as PLIMO_PULSE_DIR for the tests; PulseAudio keeps the caller's.
pulse_dir=${PLIMO_PULSE_DIR:-/tmp/plimo-pulse-$(id -u)}
server() {  # server NAME start|stop
  case "$1" in
    pulseaudio) PLIMO_PULSE_DIR=$pulse_dir bash scripts/pulse-test-server.sh "$2" ;;
    pipewire) bash scripts/pipewire-test-server.sh "$2" ;;
    *) echo "PLIMO_SOUND_SERVER: pulseaudio or pipewire, not $1" >&2; return 2 ;;
  esac
}
for s in $servers; do case "$s" in pulseaudio | pipewire) ;; *) server "$s" start ;; esac; done
running=""
stop_server() {
  [ -n "$running" ] && { server "$running" stop >/dev/null 2>&1 || true; }
  running=""
}
trap stop_server EXIT
use_server() {
  [ "$running" = "$1" ] && return 0
  stop_server
  eval "$(server "$1" start)"
  running=$1
}
# The first one also serves the other tests.
use_server "${servers%% *}"

export QT_QPA_PLATFORM=offscreen

cmake --preset default
cmake --build --preset default -j "$jobs"
# The audio tests run last and alone: they share the server's sinks and measure real time, which
# a machine busy with the other tests would disturb. Each server in turn, each backend on it.
ctest --preset default -j "$jobs" -LE audio
# Every pass runs even when one before it failed; the run fails at the end. A test that measures real
# time on a shared server gets a second run.
failed=()
for s in $servers; do
  use_server "$s"
  for b in $backends; do
    echo "== audio tests: server $s, backend $b"
    if [ "$b" = default ]; then
      env -u PLIMO_AUDIO_BACKEND ctest --preset default -L audio --repeat until-pass:2 || failed+=("$s/$b")
    else
      PLIMO_AUDIO_BACKEND=$b ctest --preset default -L audio --repeat until-pass:2 || failed+=("$s/$b")
    fi
  done
done
stop_server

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
if [ ${#failed[@]} -gt 0 ]; then
  echo "Audio tests failed on: ${failed[*]}" >&2
  exit 1
fi
echo "All tests passed."
