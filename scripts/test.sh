#!/usr/bin/env bash
# Sets up what is missing, builds, starts a private sound server of the machine's own family (both
# where it has none) and runs every test.
#   scripts/test.sh            the default build and all tests
#   scripts/test.sh --full     also the sanitizer builds and a bounded run of every fuzz target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
full=0
[ "${1:-}" = "--full" ] && full=1
jobs=$(nproc)

bash scripts/install-deps.sh test
. scripts/sound-family.sh

# The audio tests run against sound servers of our own with null sinks, never the user's, of the
# family the machine has (both where it has none): PLIMO_SOUND_SERVER lists them instead (pulseaudio,
# pipewire), PLIMO_TEST_BACKENDS the backends each one is tested with ("default": the one chosen when
# PLIMO_AUDIO_BACKEND is unset).
sound_family
if [ -n "${PLIMO_SOUND_SERVER:-}" ]; then
  servers=$PLIMO_SOUND_SERVER
  echo "== test sound servers: $servers (PLIMO_SOUND_SERVER)"
else
  case "$family" in both) servers="pulseaudio pipewire" ;; *) servers=$family ;; esac
  echo "== test sound servers: $servers ($family_why)"
fi
backends=${PLIMO_TEST_BACKENDS:-default alsa}
# The PipeWire script exports its folder as PLIMO_PULSE_DIR for the tests; PulseAudio keeps the caller's.
pulse_dir=${PLIMO_PULSE_DIR:-/tmp/plimo-pulse-$(id -u)}
pw_dir=${PLIMO_PW_DIR:-/tmp/plimo-pw-$(id -u)}
server() {  # server NAME start|stop
  case "$1" in
    pulseaudio) PLIMO_PULSE_DIR=$pulse_dir bash scripts/pulse-test-server.sh "$2" ;;
    pipewire) PLIMO_PW_DIR=$pw_dir bash scripts/pipewire-test-server.sh "$2" ;;
    *) echo "PLIMO_SOUND_SERVER: pulseaudio or pipewire, not $1" >&2; return 2 ;;
  esac
}
for s in $servers; do case "$s" in pulseaudio | pipewire) ;; *) server "$s" start ;; esac; done
# The processes of a test server, as NAME:PIDFILE.
server_procs() {
  case "$1" in
    pulseaudio) echo "pulseaudio:$pulse_dir/pid" ;;
    pipewire) for p in pipewire wireplumber pipewire-pulse dbus; do echo "$p:$pw_dir/$p.pid"; done ;;
  esac
}
# Prints the first process of the running server that is gone (a stopped one still counts as alive).
server_dead() {
  local np pid
  for np in $(server_procs "$running"); do
    pid=$(cat "${np#*:}" 2>/dev/null) || pid=""
    # A process killed but not yet reaped by whoever adopted it is a zombie: dead too.
    if [ -z "$pid" ] || [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" = Z ] ||
      ! kill -0 "$pid" 2>/dev/null; then
      echo "${np%%:*}"
      return 0
    fi
  done
  return 1
}
running=""
stop_server() {
  [ -n "$running" ] && { server "$running" stop >/dev/null 2>&1 || true; }
  running=""
  unset PULSE_SERVER PULSE_CLIENTCONFIG PULSE_COOKIE PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE ALSA_CONFIG_PATH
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
# A test server that dies in a pass is named in one line with what was running, started again for
# the rest of the pass, and the pass fails.
#   watch_server PID WHAT [LOG]   watches the server until ctest PID ends; LOG, a verbose ctest's output,
#                          names the test case; else the tests ctest runs at that moment are named.
running_tests() {
  local p names=""
  for p in /proc/[0-9]*; do
    [ "$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f2)" = "$1" ] || continue
    names="$names $(tr '\0' ' ' <"$p/cmdline" | awk '{ n = split($1, a, "/"); w = a[n]; if (w == "bash" && $4 != "") { n = split($2, b, "/"); w = b[n] " " $4 }; print w }')"
  done
  echo "${names# }"
}
watch_server() {
  local cpid=$1 what=$2 log=${3:-} dead case exports died=0
  while kill -0 "$cpid" 2>/dev/null; do
    if dead=$(server_dead); then
      if [ -n "$log" ]; then case=$(grep -o '\[ RUN      \] .*' "$log" | tail -n 1 | cut -c 14-); else case=$(running_tests "$cpid"); fi
      echo "== test server $running died ($dead) during ${case:-$what}; started again for the rest of $what, which fails"
      died=1
      # ctest waits meanwhile, so that no test starts without a server.
      kill -STOP "$cpid" 2>/dev/null || true
      if ! exports=$(server "$running" start); then
        kill -CONT "$cpid" 2>/dev/null || true
        echo "== test server $running could not be started again: the rest of $what has none"
        break
      fi
      kill -CONT "$cpid" 2>/dev/null || true
      eval "$exports"
    fi
    sleep 0.2
  done
  return $died
}

# The audio tests run last and alone: they share the server's sinks and measure real time, which
# a machine busy with the other tests would disturb. Each server in turn, each backend on it.
# Every pass runs even when one before it failed; the run fails at the end. No test runs twice:
# one that failed once has a cause to find.
failed=()
rc=0
ctest --preset default -j "$jobs" -LE audio &
cpid=$!
watch_server $cpid "the tests outside the audio label" || rc=1
wait $cpid || rc=1
[ $rc -eq 0 ] || failed+=("the tests outside the audio label")

# One audio pass, its server watched. ctest's output is kept in a log and shown as ctest shows it,
# each test's own output only where it failed.
audio_pass() {  # audio_pass ENV-ASSIGNMENTS...
  local log=build/default/Testing/audio-pass.log cpid rc=0
  if dead=$(server_dead); then
    echo "== test server $running died ($dead) before this pass; started again"
    eval "$(server "$running" start)"
    rc=1
  fi
  mkdir -p build/default/Testing
  : >"$log"
  env "$@" ctest --preset default -L audio -V >"$log" 2>&1 &
  cpid=$!
  tail -n +1 -f --pid=$cpid "$log" | awk '
    /^[0-9]+: / { n = $1; buf[n] = buf[n] $0 "\n"; next }
    /Test +#[0-9]+:/ { print; if ($0 !~ / Passed /) for (k in buf) printf "%s", buf[k]; delete buf; fflush(); next }
    /tests passed|Total Test time|The following tests FAILED|^[ \t]+[0-9]+ - / { print; fflush() }' &
  watch_server $cpid "the pass" "$log" || rc=1
  wait $cpid || rc=1
  wait
  return $rc
}
for s in $servers; do
  use_server "$s"
  for b in $backends; do
    echo "== audio tests: server $s, backend $b"
    if [ "$b" = default ]; then
      audio_pass -u PLIMO_AUDIO_BACKEND || failed+=("audio on $s/$b")
    else
      audio_pass PLIMO_AUDIO_BACKEND="$b" || failed+=("audio on $s/$b")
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
  echo "Tests failed: $(IFS=,; echo "${failed[*]}")" >&2
  exit 1
fi
echo "All tests passed."
