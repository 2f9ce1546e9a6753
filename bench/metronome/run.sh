#!/usr/bin/env bash
# The program under a private X server and a private sound server:
#  1. the metronome at tempo 80 for PLIMO_BENCH_SECONDS (30) while its output is recorded, next to a
#     click track of the same click, one every 750 ms, that aplay plays to a second sink in the same
#     run; both recordings go through the same onset analysis, and the ratio of their interval
#     spreads is the figure;
#  2. monitoring with "Save Audio": the file must read back with sox;
#  3. closing the window while recording: the file is complete and the settings are written.
#
#   bench/metronome/run.sh [BUILD_DIR]      (default build/default; PLIMO and this folder's tools built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${PLIMO_BUILD_DIR:-$root/build/default}}" && pwd)
seconds=${PLIMO_BENCH_SECONDS:-30}
out=${PLIMO_BENCH_OUT:-$build/bench-metronome}
tools=$build/bin
data="$build/bin/Application Data"
rm -rf "$out"
mkdir -p "$out"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PLIMO_PULSE_DIR=$PLIMO_PULSE_DIR bash "$root/scripts/pulse-test-server.sh" stop >/dev/null 2>&1 || true
  [ -f "$out/Configurations.ini.saved" ] && cp "$out/Configurations.ini.saved" "$data/Configurations.ini"
  return 0
}
trap cleanup EXIT

# The sound server: null sinks plimo_a (default; its monitor is the default source) and plimo_b.
export PLIMO_PULSE_DIR=${PLIMO_PULSE_DIR:-/tmp/plimo-bench-pulse-$(id -u)}
eval "$(bash "$root/scripts/pulse-test-server.sh" start)"

# The X server.
disp=:$(( 90 + RANDOM % 100 ))
Xvfb "$disp" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$disp
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# Tempo 80 and the shortest delay for this run; the user's settings come back afterwards.
[ -f "$data/Configurations.ini" ] && cp "$data/Configurations.ini" "$out/Configurations.ini.saved"
printf '[General]\nPLIMO_PLIMO=80\nRecord_Delay=10\n' >"$data/Configurations.ini"

start_program() {
  PLIMO_BUILD_DIR=$build bash "$root/scripts/run-program.sh" >>"$out/program.log" 2>&1 &
  program=$!
  pids+=($program)
  win=$(xdotool search --sync --onlyvisible --name 'Plimovar \(PLIMO\)' | head -1)
  program_pid=$(xdotool getwindowpid "$win")
  sleep 0.5
}
# Clicks at a point of the window's client area.
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.2; }
PLAY=(60 112)          # Panel_PLIMO 20,26 + SpeedBtn_PLIMO_Play 24,70 + half of 33
ACTIVE=(292 130)       # Panel_Record 260,26 + CheckBox_Record_Activation 24,96
SAVE=(292 194)         # Panel_Record + CheckBox_Record_FileSave 24,160
FILENAME=(334 172)     # Panel_Record + Edit_Record_Filename 24,136
TEMPO=(184 82)         # Panel_PLIMO + SpinEdit_PLIMO 144,46

# The reference: the same click every 750 ms, as one track.
click_wav="$data/PLIMO_Beep.wav"
frames=$(soxi -s "$click_wav")
rate=$(soxi -r "$click_wav")
pad=$(( rate * 750 / 1000 - frames ))
beats=$(( seconds * 1000 / 750 ))
sox "$click_wav" "$out/track.wav" pad 0 "${pad}s" repeat $(( beats - 1 ))

echo "== metronome at 80 for ${seconds}s"
start_program
parecord -d plimo_a.monitor --file-format=wav --rate=48000 --channels=1 --format=s16le "$out/metronome.wav" &
rec_a=$!
pids+=($rec_a)
parecord -d plimo_b.monitor --file-format=wav --rate=48000 --channels=1 --format=s16le "$out/reference.wav" &
rec_b=$!
pids+=($rec_b)
sleep 1
click "${PLAY[@]}"
PULSE_SINK=plimo_b aplay -q "$out/track.wav" &
pids+=($!)
# With PLIMO_BENCH_TICKS=1 (and strace at hand) the lighting ticks themselves are timed too: each
# one opens the click file, so the spread of those opens is the timer's share of the spread of the
# sound. Tracing slows every system call of the program, so it is off for the figure itself.
tracer=
if [ "${PLIMO_BENCH_TICKS:-0}" = 1 ] && command -v strace >/dev/null; then
  strace -f -tt -e trace=openat -o "$out/ticks.trace" -p "$program_pid" 2>/dev/null &
  tracer=$!
  pids+=($tracer)
fi
sleep "$seconds"
[ -n "$tracer" ] && kill "$tracer" 2>/dev/null
click "${PLAY[@]}"
sleep 1
kill -INT "$rec_a" "$rec_b"
wait "$rec_a" "$rec_b" 2>/dev/null || true

m=$("$tools/metronome_onsets" "$out/metronome.wav" metronome) || true
r=$("$tools/metronome_onsets" "$out/reference.wav" reference) || true
echo "$m"
echo "$r"
sd_m=$(sed 's/.*sd_ms=\([0-9.]*\).*/\1/' <<<"$m")
sd_r=$(sed 's/.*sd_ms=\([0-9.]*\).*/\1/' <<<"$r")
mean_m=$(sed 's/.*mean_ms=\([0-9.]*\).*/\1/' <<<"$m")
mean_r=$(sed 's/.*mean_ms=\([0-9.]*\).*/\1/' <<<"$r")
awk -v a="$mean_m" -v b="$mean_r" -v c="$sd_m" -v d="$sd_r" 'BEGIN {
  printf "ratio mean metronome/reference = %.5f\n", a / b;
  printf "spread: metronome %.3f ms, reference %.3f ms, metronome - reference %.3f ms\n", c, d, c - d;
}'

if [ -s "$out/ticks.trace" ]; then
  grep 'PLIMO_Beep.wav' "$out/ticks.trace" | awk '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3];
      if (n++) { d = (s - last) * 1000; sum += d; sq += d * d; k++ } last = s }
    END { if (k > 1) { m = sum / k; printf "lighting ticks=%d mean_ms=%.3f sd_ms=%.3f\n", n, m, sqrt((sq - k * m * m) / (k - 1)) } }'
fi

echo "== monitoring with Save Audio"
take="$out/monitor.wav"
click "${FILENAME[@]}"
xdotool type --delay 5 "$take"
click "${SAVE[@]}"
click "${ACTIVE[@]}"
PULSE_SINK=plimo_a aplay -q "$out/track.wav" 2>/dev/null &
player=$!
pids+=($player)
sleep 3
click "${ACTIVE[@]}"
kill "$player" 2>/dev/null || true
sleep 1
soxi "$take" | sed -n '/Channels/,/Sample Encoding/p'
sox "$take" -n stat 2>&1 | sed -n '/Length/p;/Maximum amplitude/p'

echo "== closing the window while recording"
take2="$out/closing.wav"
click "${FILENAME[@]}"
xdotool key --window "$win" ctrl+a
xdotool type --delay 5 "$take2"
click "${TEMPO[@]}"
xdotool key --window "$win" ctrl+a
xdotool type --delay 5 "81"
click "${ACTIVE[@]}"
sleep 2
"$tools/metronome_xclose" "$win"
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program" 2>/dev/null; then echo "the program did not end"; exit 1; fi
soxi "$take2" | sed -n '/Duration/p'
sox "$take2" -n stat 2>&1 | sed -n '/Length/p'
echo "settings after close:"
cat "$data/Configurations.ini"
