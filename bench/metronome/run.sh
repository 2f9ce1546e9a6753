#!/usr/bin/env bash
# The program under a private X server and a private sound server:
#  1. the metronome at tempo PLIMO_BENCH_TEMPO (80) for PLIMO_BENCH_SECONDS (30) while its output is
#     recorded, next to a click track of the same click, one every beat period (750 ms at 80), that
#     aplay plays to a second sink in the same run; both recordings go through the same onset
#     analysis. Reported: both tracks' interval means, spreads and worst deviations, the
#     metronome's mean against the period and the reference in parts per million, and how the
#     offset between each click and its lighting tick (the tick's open of the click file, seen
#     from outside the program) moves from its first value over the run. A sink's clock runs
#     apart from the system's (the test PulseAudio's null sinks 100 ppm fast and more, by how
#     its clients' blocks fall), and a recording counts in the sink's samples: each recording's
#     pieces are timed as they arrive, each sink's rate against the system's is reported, and
#     the means and the offset are given again with every click put in the system's time;
#  2. monitoring with "Save Audio": the file must read back with sox;
#  3. closing the window while recording: the file is complete and the settings are written.
# PLIMO_BENCH_METRONOME_ONLY=1 stops after 1; PLIMO_BENCH_ANALYZE=1 analyses 1. again from the files
# a run left in PLIMO_BENCH_OUT, without running anything. PLIMO_SOUND_SERVER=pipewire runs it all on a private
# PipeWire instead of PulseAudio. The server's folder is PLIMO_PULSE_DIR (PulseAudio) or
# PLIMO_PW_DIR (PipeWire); the program runs as a copy of its own in PLIMO_BENCH_OUT, with its own
# data folder and settings, on an X display of its own, so runs side by side do not meet.
#
#   bench/metronome/run.sh [BUILD_DIR]      (default build/default; PLIMO and this folder's tools built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${PLIMO_BUILD_DIR:-$root/build/default}}" && pwd)
seconds=${PLIMO_BENCH_SECONDS:-30}
tempo=${PLIMO_BENCH_TEMPO:-80}
period=$(( 60000 / tempo / 2 * 2 ))  # two ticks of the beat timer, in ms
out=${PLIMO_BENCH_OUT:-$build/bench-metronome}
tools=$build/bin
# PLIMO_BENCH_ANALYZE=1 only analyses again what a run left in PLIMO_BENCH_OUT.
if [ "${PLIMO_BENCH_ANALYZE:-0}" != 1 ]; then
  rm -rf "$out"
  mkdir -p "$out"
  # The program's own copy: its click file is watched for its ticks, and no other run opens it.
  exe=$out/bin/PLIMO
  data="$out/bin/Application Data"
  mkdir -p "$data"
  cp "$build/bin/PLIMO" "$out/bin/"
  cp "$build/bin/Application Data/"{GreenLight_On.bmp,GreenLight_Off.bmp,Play.bmp,Stop.bmp,PLIMO_Beep.wav} "$data/"

  pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    bash "$root/scripts/$server_script" stop >/dev/null 2>&1 || true
    return 0
  }
  trap cleanup EXIT

  # The sound server: null sinks plimo_a (default; its monitor is the default source) and plimo_b.
  if [ "${PLIMO_SOUND_SERVER:-pulseaudio}" = pipewire ]; then
    server_script=pipewire-test-server.sh
    export PLIMO_PW_DIR=${PLIMO_PW_DIR:-/tmp/plimo-bench-pw-$(id -u)}
  else
    server_script=pulse-test-server.sh
    export PLIMO_PULSE_DIR=${PLIMO_PULSE_DIR:-/tmp/plimo-bench-pulse-$(id -u)}
    # A PipeWire named by the caller's environment would be the program's default instead.
    unset PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE
  fi
  eval "$(bash "$root/scripts/$server_script" start)"

  # The X server, on a display number it picks free.
  exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$out/xvfb.log")
  pids+=($!)
  read -r -t 20 number <&3 || { echo "Xvfb did not start: $(cat "$out/xvfb.log")" >&2; exit 1; }
  export DISPLAY=:$number
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM

  # The tempo and the shortest delay for this run.
  printf '[General]\nPLIMO_PLIMO=%s\nRecord_Delay=10\n' "$tempo" >"$data/Configurations.ini"

  start_program() {
    "$exe" >>"$out/program.log" 2>&1 &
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

  # The reference: the same click every beat period, as one track.
  click_wav="$data/PLIMO_Beep.wav"
  frames=$(soxi -s "$click_wav")
  rate=$(soxi -r "$click_wav")
  pad=$(( rate * period / 1000 - frames ))
  beats=$(( seconds * 1000 / period + 1 ))
  sox "$click_wav" "$out/track.wav" pad 0 "${pad}s" repeat $(( beats - 1 ))

  echo "== metronome at $tempo (period $period ms) for ${seconds}s on ${PLIMO_SOUND_SERVER:-pulseaudio}"
  start_program
  # Each sink's monitor, in pieces timed as they arrive: the recording and its sink's clock.
  recorders=()
  for s in a b; do
    parecord -d plimo_$s.monitor --raw --latency-msec=25 --rate=48000 --channels=1 --format=s16le \
      > >("$tools/metronome_sinkclock" 2 48000 "$out/pieces_$s.txt" "$out/sink_$s.raw" >"$out/sinkclock_$s.txt") &
    recorders+=($!)
    pids+=($!)
  done
  sleep 1
  "$tools/metronome_ticks" "$click_wav" >"$out/ticks.txt" &
  watcher=$!
  pids+=($watcher)
  sleep 0.2
  click "${PLAY[@]}"
  PULSE_SINK=plimo_b aplay -q "$out/track.wav" &
  pids+=($!)
  # Which server and which of its clients' ways the clicks take, for the report.
  (sleep 3; pactl info >"$out/server.txt" 2>&1; pactl list sink-inputs >"$out/sink-inputs.txt" 2>&1) &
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
  kill -INT "${recorders[@]}"
  wait "${recorders[@]}" 2>/dev/null || true
  kill "$watcher" 2>/dev/null || true
  for _ in $(seq 50); do [ -s "$out/sinkclock_a.txt" ] && [ -s "$out/sinkclock_b.txt" ] && break; sleep 0.1; done
  sox -t raw -r 48000 -e signed-integer -b 16 -c 1 "$out/sink_a.raw" "$out/metronome.wav"
  sox -t raw -r 48000 -e signed-integer -b 16 -c 1 "$out/sink_b.raw" "$out/reference.wav"
  rm -f "$out/sink_a.raw" "$out/sink_b.raw"
fi
ppm_a=$(sed -n 's/.*sink_ppm=\([-+0-9.na]*\).*/\1/p' "$out/sinkclock_a.txt" 2>/dev/null)
ppm_b=$(sed -n 's/.*sink_ppm=\([-+0-9.na]*\).*/\1/p' "$out/sinkclock_b.txt" 2>/dev/null)
echo "sink clocks against the system's: plimo_a (metronome) ${ppm_a:-?} ppm, plimo_b (reference) ${ppm_b:-?} ppm"

# The clicks' stream as the server lists it: a PulseAudio client, or a native PipeWire one.
awk -F': ' '/^Server Name/ { srv = $2 }
  END { printf "server: %s; ", srv }' "$out/server.txt" 2>/dev/null || true
awk '/^Sink Input/ { drv = ""; api = "" } /Driver:/ { drv = $2 } /client.api = / { api = $3 }
  /media.name = "Sounds"/ { found = 1; if (drv == "PipeWire" && !api) api = "native"; print "clicks: stream \"Sounds\", driver " drv (api ? ", api " api : "") }
  END { if (!found) print "clicks: no stream \"Sounds\" listed" }' "$out/sink-inputs.txt" 2>/dev/null || true
m=$("$tools/metronome_onsets" "$out/metronome.wav" metronome "$out/onsets.txt") || true
r=$("$tools/metronome_onsets" "$out/reference.wav" reference "$out/onsets_ref.txt") || true
# The onsets in the system's time, by their sink's clock.
"$tools/metronome_sinkclock" map "$out/pieces_a.txt" 48000 <"$out/onsets.txt" >"$out/onsets_sys.txt" || true
"$tools/metronome_sinkclock" map "$out/pieces_b.txt" 48000 <"$out/onsets_ref.txt" >"$out/onsets_ref_sys.txt" || true
echo "$m"
echo "$r"
sd_m=$(sed 's/.*sd_ms=\([0-9.]*\).*/\1/' <<<"$m")
sd_r=$(sed 's/.*sd_ms=\([0-9.]*\).*/\1/' <<<"$r")
mean_m=$(sed 's/.*mean_ms=\([0-9.]*\).*/\1/' <<<"$m")
mean_r=$(sed 's/.*mean_ms=\([0-9.]*\).*/\1/' <<<"$r")
awk -v a="$mean_m" -v b="$mean_r" -v c="$sd_m" -v d="$sd_r" -v p="$period" 'BEGIN {
  printf "ratio mean metronome/reference = %.7f (%+.1f ppm); metronome/period %+.1f ppm, reference/period %+.1f ppm\n",
    a / b, (a / b - 1) * 1e6, (a / p - 1) * 1e6, (b / p - 1) * 1e6;
  printf "spread: metronome %.3f ms, reference %.3f ms, metronome - reference %.3f ms\n", c, d, c - d;
}'
# The mean interval of clicks in the system's time: from the first to the last.
sysmean() { awk 'NR == 1 { f = $1 } { l = $1; n++ } END { if (n > 1) printf "%.4f", (l - f) / (n - 1); else printf "0" }' "$1"; }
awk -v a="$(sysmean "$out/onsets_sys.txt")" -v b="$(sysmean "$out/onsets_ref_sys.txt")" -v p="$period" 'BEGIN {
  printf "in the system'"'"'s time: metronome mean %.4f ms (%+.1f ppm against the period), reference mean %.4f ms (%+.1f ppm)\n",
    a, (a / p - 1) * 1e6, b, (b / p - 1) * 1e6;
}'
# Each click against its lighting tick. The start readies the click (an open half a beat or less
# before the first tick), so only opens a beat apart are ticks. The recording and the ticks have
# clocks of their own, so what counts is how the offset moves: the k-th click's distance from the
# first minus the k-th tick's, raw and as means over windows of 16 beats; with the clicks in the
# recording's time, then in the system's.
offsets() {
awk -v p="$period" -v name="$2" 'NR == FNR { t[n++] = $1; next } { o[m++] = $1 }
  END {
    for (i = 0; i < n; i++) if (i + 1 >= n || t[i + 1] - t[i] > 0.75 * p) tk[k++] = t[i];
    c = k < m ? k : m;
    if (c < 2) { print "offset: too few ticks (" k ") or clicks (" m ")"; exit }
    for (i = 1; i < k; i++) { d = tk[i] - tk[i - 1]; s += d; q += d * d }
    tm = s / (k - 1); tsd = k > 2 ? sqrt((q - (k - 1) * tm * tm) / (k - 2)) : 0;
    w = 16; worst = 0; wworst = 0; first = 0;
    for (i = 0; i < c; i++) {
      d = (o[i] - o[0]) - (tk[i] - tk[0]);
      if (d > worst) worst = d; if (-d > worst) worst = -d;
      ws += d; wn++;
      if (wn == w || i == c - 1) {
        mw = ws / wn;
        if (!nw++) first = mw; else { e = mw - first; if (e < 0) e = -e; if (e > wworst) wworst = e }
        ws = 0; wn = 0;
      }
      last = d;
    }
    printf "%s: %d clicks on %d ticks; click-to-tick offset from its first value: last %+.3f ms, worst %.3f ms; 16-beat means from the first: worst %.3f ms; tick intervals mean %.3f ms sd %.3f ms\n",
      name, c, k, last, worst, wworst, tm, tsd;
  }' "$out/ticks.txt" "$1"
}
offsets "$out/onsets.txt" offset
offsets "$out/onsets_sys.txt" "offset in the system's time"
{ [ "${PLIMO_BENCH_METRONOME_ONLY:-0}" = 1 ] || [ "${PLIMO_BENCH_ANALYZE:-0}" = 1 ]; } && exit 0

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
