#!/usr/bin/env bash
# The real program as a user meets it: its own copy of the executable and data folder, a private
# X server with openbox as the window manager, the private test sound server, and xdotool pressing
# the window's real widgets and the real boxes and dialogs.
#
#   real-program.sh BUILD_DIR CASE        CASE: one of the functions named case_* below
#
# Exit 0 passed, 1 failed, 77 skipped (no sound server and PLIMO_AUDIO_OPTIONAL=1).
set -euo pipefail
build=$(cd "$1" && pwd)
case=$2
source=$(cd "$(dirname "$0")/../../.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

for tool in Xvfb openbox xdotool xprop sox soxi pactl parecord paplay setpriv python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps/test.txt)"
done
if ! pactl info >/dev/null 2>&1; then
  [ "${PLIMO_AUDIO_OPTIONAL:-0}" = 1 ] && { echo "no sound server: skipped"; exit 77; }
  fail "no sound server: start one with scripts/pulse-test-server.sh and export its PULSE_* variables"
fi

work=$(mktemp -d /tmp/plimo-real-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The program's own copy: the executable finds its data folder beside itself.
bin=$work/bin
data="$bin/Application Data"
mkdir -p "$data" "$work/cwd"
cp "$build/bin/PLIMO" "$bin/"
cp "$build/bin/Application Data/"{GreenLight_On.bmp,GreenLight_Off.bmp,Play.bmp,Stop.bmp,PLIMO_Beep.wav} "$data/"
printf '[General]\nPLIMO_PLIMO=80\nRecord_Delay=10\n' >"$data/Configurations.ini"

# A display of its own, and openbox on it.
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log")
xvfb=$!
pids+=($xvfb)
read -r -t 20 number <&3 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$number
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "openbox did not start"

# ---------------------------------------------------------------------------------------------
# Driving the program

program=
win=
# Starts the program from $work/cwd (with "$@" as a command prefix, e.g. a user switch) and waits
# for its window.
start() {
  (cd "$work/cwd" && exec "$@" "$exe" >>"$work/program.log" 2>&1) &
  program=$!
  pids+=($program)
  win=
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --name '^Plimovar \(PLIMO\)$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    alive || fail "the program ended at start: $(tail -5 "$work/program.log")"
    sleep 0.1
  done
  [ -n "$win" ] || fail "the window did not show"
  sleep 0.5
}
exe=$bin/PLIMO

alive() { kill -0 "$program" 2>/dev/null; }
running() {
  alive || fail "the program ended: $(tail -5 "$work/program.log")"
  xdotool search --onlyvisible --name '^Plimovar \(PLIMO\)$' >/dev/null 2>&1 || fail "the window is gone"
}

# Points of the window's client area (panel origin + the control's bounds).
PLAY=(60 112)      # Panel_PLIMO 20,26 + SpeedBtn_PLIMO_Play 24,70
TEMPO=(184 82)     # Panel_PLIMO + SpinEdit_PLIMO 144,46
FORMAT=(500 82)    # Panel_Record 260,26 + ComboBox_Record_AudioFormat 184,46 (its text field)
ACTIVE=(292 130)   # Panel_Record + CheckBox_Record_Activation 24,96
FILENAME=(334 172) # Panel_Record + Edit_Record_Filename 24,136
SAVE=(292 194)     # Panel_Record + CheckBox_Record_FileSave 24,160
BROWSE=(634 171)   # Panel_Record + BTN_Record_Filename 362,133

click() {
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  xdotool mousemove --window "$win" "$1" "$2" click 1
  sleep 0.3
}
# Replaces the text of the field at the point.
type_into() {
  click "$1" "$2"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 10 "$3"
  sleep 0.2
}

# The program's visible windows named like the pattern, other than the main window.
windows() { xdotool search --all --onlyvisible --pid "$program" --name "$1" 2>/dev/null | grep -vx "$win" || true; }
# Waits for a box or dialog captioned exactly $1 and prints its id.
wait_window() {
  local id
  for _ in $(seq 150); do
    id=$(windows "^$1\$" | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    alive || fail "the program ended while a \"$1\" window was awaited"
    sleep 0.1
  done
  fail "no window \"$1\" came"
}
# Presses a key in the window, as the user does once it has the focus.
press() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
  xdotool key "$2"
  for _ in $(seq 50); do
    xdotool search --onlyvisible --pid "$program" 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.1
  done
  fail "the window $1 stayed after $2"
}
# Dismisses the box captioned $1 with its OK button (Return), then the program must go on.
dismiss() {
  local box
  box=$(wait_window "$1")
  note "box \"$1\" shown"
  press "$box" Return
  sleep 0.5
  running
}
# No box or dialog of the program is shown.
no_box() {
  local other
  other=$(windows '.')
  [ -z "$other" ] || fail "a window is shown: $(for i in $other; do xdotool getwindowname "$i"; done | tr '\n' ' ')"
}
# Closes the window the way its close box does (the window manager's close), then waits for the
# end; the exit status must be 0.
close_window() {
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  xdotool key alt+F4
  wait_end
}
wait_end() {
  for _ in $(seq 150); do alive || break; sleep 0.1; done
  alive && fail "the program did not end"
  local status=0
  wait "$program" || status=$?
  [ "$status" = 0 ] || fail "the program ended with status $status: $(tail -5 "$work/program.log")"
}

# What the default sink plays for $1 seconds, into $2. Short fragments: pipewire-pulse hands a
# record stream that asks for none 2 s at a time, so a 2 s listen would get nothing.
listen() { timeout "$1" parecord -d plimo_a.monitor --latency-msec=20 --file-format=wav --rate=48000 --channels=1 "$2" || true; }
peak() { sox "$1" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }'; }
loud() { awk -v p="$(peak "$1")" 'BEGIN { exit !(p > 0.05) }'; }
# The capture streams the program has open on the sound server.
captures() { pactl list short source-outputs | grep -c . || true; }

setting() { sed -n "s/^$2=//p" "$1"; }

# A RIFF/WAVE file whose chunk sizes match its length, read back by sox: prints its seconds.
complete_wave() {
  python3 - "$1" <<'PY' || fail "$1 is no complete wave file"
import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'RIFF' and b[8:12] == b'WAVE', 'no RIFF/WAVE header'
assert struct.unpack('<I', b[4:8])[0] + 8 == len(b), 'RIFF size %d for %d bytes' % (struct.unpack('<I', b[4:8])[0], len(b))
at = 12
while at + 8 <= len(b):
    cid, size = b[at:at + 4], struct.unpack('<I', b[at + 4:at + 8])[0]
    if cid == b'data':
        assert at + 8 + size + (size & 1) == len(b), 'data size %d at %d for %d bytes' % (size, at, len(b))
        sys.exit(0)
    at += 8 + size + (size & 1)
raise SystemExit('no data chunk')
PY
  local samples rate channels bytes
  samples=$(soxi -s "$1")
  channels=$(soxi -c "$1")
  bytes=$(soxi -b "$1")
  rate=$(soxi -r "$1")
  python3 - "$1" "$samples" "$channels" "$bytes" <<'PY' || fail "sox reads $1 with another length"
import struct, sys
b = open(sys.argv[1], 'rb').read()
at = 12
while b[at:at + 4] != b'data':
    at += 8 + struct.unpack('<I', b[at + 4:at + 8])[0]
size = struct.unpack('<I', b[at + 4:at + 8])[0]
assert int(sys.argv[2]) * int(sys.argv[3]) * int(sys.argv[4]) // 8 == size, (sys.argv[2:], size)
PY
  awk -v s="$samples" -v r="$rate" 'BEGIN { printf "%.2f\n", s / r }'
}

# "Active" checked fails the start with the default exception box; once it is dismissed nothing
# captures, and unchecking "Active" raises nothing more.
failed_start() {
  click "${ACTIVE[@]}"
  dismiss Plimo
  [ "$(captures)" = 0 ] || fail "the monitor runs after the failed start"
  click "${ACTIVE[@]}"
  sleep 1
  no_box
  running
}
# "Active" checked monitors (one capture stream on the server) until it is unchecked.
monitor_for_a_while() {
  click "${ACTIVE[@]}"
  sleep 2
  no_box
  [ "$(captures)" = 1 ] || fail "the monitor does not capture"
  click "${ACTIVE[@]}"
  sleep 1
}


# The test sound server's folder; a PipeWire one holds its daemon's pid.
server_dir=${PLIMO_PULSE_DIR:-/tmp/plimo-pulse-$(id -u)}
on_pipewire() { [ -f "$server_dir/pipewire.pid" ]; }
# The server's process the program talks to, which the stalled server cases stop and resume:
# PipeWire's daemon for the native backend (the program's choice there), else the pulse server
# (pipewire-pulse on a PipeWire server).
server_pid() {
  local file=$server_dir/pid
  on_pipewire && [ "${PLIMO_AUDIO_BACKEND:-pipewire}" = pipewire ] && file=$server_dir/pipewire.pid
  [ -f "$file" ] || fail "no pid of the test sound server in $server_dir"
  cat "$file"
}
stopped=
stop_server() { stopped=$(server_pid); kill -STOP "$stopped"; note "sound server $stopped stopped"; }
resume_server() { [ -n "$stopped" ] && kill -CONT "$stopped"; note "sound server resumed"; stopped=; }

ABOUT=(645 230)     # BTN_About 596,218
# Clicks "About..." and prints how many milliseconds the window took to show it: the record
# panel's part of the window (which the beat does not touch) changes once the program has
# handled the click. Fails after 10 s.
about_answers_in() {
  python3 - "$win" "${ABOUT[@]}" <<'PY'
import ctypes, hashlib, subprocess, sys, time
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.POINTER(ctypes.c_char)), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int)]
d = x.XOpenDisplay(None)
win = int(sys.argv[1])
def shot():
    p = x.XGetImage(d, win, 262, 30, 420, 170, 0xFFFFFFFF, 2)  # the record panel, ZPixmap
    if not p:
        return None
    img = ctypes.cast(p, ctypes.POINTER(XImage)).contents
    h = hashlib.sha1(ctypes.string_at(img.data, img.bytes_per_line * img.height)).hexdigest()
    x.XFree(ctypes.c_void_p(p))
    return h
before = shot()
t = time.monotonic()
subprocess.run(['xdotool', 'mousemove', '--window', str(win), sys.argv[2], sys.argv[3], 'click', '1'], check=True)
while time.monotonic() - t < 10:
    now = shot()
    if now is not None and now != before:
        print(int((time.monotonic() - t) * 1000))
        sys.exit(0)
    time.sleep(0.02)
print(10000)
PY
}

# ---------------------------------------------------------------------------------------------
# Cases

# Tempo 0 and play: "Operation raised an error!" in the error box; once it is dismissed the
# program goes on with the metronome stopped (no click), and a valid tempo then starts it.
case_tempo_zero_box() {
  start
  type_into "${TEMPO[@]}" 0
  click "${PLAY[@]}"
  dismiss Error
  listen 2 "$work/stopped.wav"
  loud "$work/stopped.wav" && fail "the metronome clicks after its failed start"
  type_into "${TEMPO[@]}" 120
  click "${PLAY[@]}"
  listen 2 "$work/running.wav"
  loud "$work/running.wav" || fail "the metronome does not click after the box"
  click "${PLAY[@]}"
  close_window
  [ "$(setting "$data/Configurations.ini" PLIMO_PLIMO)" = 120 ] || fail "the tempo was not written at the close"
}

# A recording file that cannot be created: the default exception box with the class library's
# file-creation error; after it "Active" stays checked with nothing running, unchecking it raises
# nothing, and a name that can be created then records.
case_cannot_create_box() {
  start
  type_into "${FILENAME[@]}" "$work/no such folder/take.wav"
  click "${SAVE[@]}"
  no_box
  failed_start
  type_into "${FILENAME[@]}" "$work/take.wav"
  monitor_for_a_while
  note "recorded $(complete_wave "$work/take.wav") s"
  close_window
}

# A device error: the format list's text edited so that it names no format, then "Active": the
# device layer's error in the default exception box; after it nothing captures, unchecking raises
# nothing, and picking a format from the list then monitors. With no sound server at all, the
# box of the refused device goes the same way.
case_device_error_box() {
  start env PULSE_SERVER="unix:$work/no-server" PIPEWIRE_RUNTIME_DIR="$work/no-server"
  failed_start
  close_window
  start
  type_into "${FORMAT[@]}" "no such format"
  failed_start
  click "${FORMAT[@]}"
  xdotool key ctrl+a BackSpace Down
  sleep 0.3
  monitor_for_a_while
  close_window
}

# The save dialog, cancelled and chosen: cancelled from "Save Audio" with an empty name it
# unchecks "Save Audio" again (so "Active" records nothing); chosen from "..." it fills the name,
# which "Active" with "Save Audio" then records to.
case_save_dialog() {
  start
  click "${SAVE[@]}"
  dialog=$(wait_window 'Record Sound To')
  note "dialog shown, cancelled"
  press "$dialog" Escape
  sleep 0.5
  running
  monitor_for_a_while
  [ -z "$(ls -A "$work/cwd")" ] || fail "a file was recorded though the dialog was cancelled: $(ls "$work/cwd")"
  click "${BROWSE[@]}"
  dialog=$(wait_window 'Record Sound To')
  note "dialog shown, a name chosen"
  xdotool key ctrl+a
  xdotool type --delay 10 "$work/chosen"
  press "$dialog" Return
  sleep 0.5
  running
  click "${SAVE[@]}"
  no_box
  monitor_for_a_while
  note "recorded $(complete_wave "$work/chosen.wav") s to the chosen name with the default extension"
  close_window
}

# A click file cut short whose header claims a megabyte: the sound player plays its default sound
# in its place, and the metronome goes on without a box.
case_truncated_click() {
  python3 - "$data/PLIMO_Beep.wav" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read()[:2044])
b[4:8] = struct.pack('<I', 36 + (1 << 20))
b[40:44] = struct.pack('<I', 1 << 20)
open(sys.argv[1], 'wb').write(b)
PY
  start
  click "${PLAY[@]}"
  listen 3 "$work/beats.wav"
  running
  no_box
  loud "$work/beats.wav" || fail "nothing was heard in place of the damaged click"
  click "${PLAY[@]}"
  close_window
}

# A closing signal while recording: the settings are written and the recording is complete, as
# after the close box; the program ends with status 0.
signal_while_recording() {
  start
  type_into "${TEMPO[@]}" 81
  type_into "${FILENAME[@]}" "take.wav"
  click "${SAVE[@]}"
  click "${ACTIVE[@]}"
  sleep 2
  [ "$(captures)" = 1 ] || fail "the monitor does not run"
  note "sending SIG$1"
  kill -"$1" "$program"
  wait_end
  [ "$(setting "$data/Configurations.ini" PLIMO_PLIMO)" = 81 ] || fail "the tempo was not written"
  local seconds
  seconds=$(complete_wave "$work/cwd/take.wav")
  note "recorded ${seconds} s"
  awk -v s="$seconds" 'BEGIN { exit !(s >= 1) }' || fail "the recording holds only ${seconds} s"
}
case_sigterm() { signal_while_recording TERM; }
case_sigint() { signal_while_recording INT; }
case_sighup() { signal_while_recording HUP; }

# A second signal while the shut-down waits on its box (settings that cannot be written) ends the
# program at once.
# A signal while the close waits on its box (settings that cannot be written, the window closed
# by the user) ends the program at once.
case_second_signal() {
  rm "$data/Configurations.ini"
  mkdir "$data/Configurations.ini"
  start
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  xdotool key alt+F4
  wait_window Error >/dev/null
  note "the close shows its box; a SIGTERM"
  kill -TERM "$program"
  for _ in $(seq 50); do alive || break; sleep 0.1; done
  alive && fail "the signal did not end the program"
  local status=0
  wait "$program" || status=$?
  [ "$status" = 143 ] || fail "the program ended with status $status, not by the signal"
}

# A closing signal finds that the settings cannot be written: nobody is there to answer a box,
# so the failure goes to standard error in one line and the program ends with status 0.
case_signal_no_box() {
  rm "$data/Configurations.ini"
  mkdir "$data/Configurations.ini"
  start
  kill -TERM "$program"
  for _ in $(seq 60); do
    [ -z "$(windows '.')" ] || fail "a box showed after the signal"
    alive || break
    sleep 0.1
  done
  wait_end
  grep -qx "Error: Error raised while terminating application." "$work/program.log" ||
    fail "the failure was not said in one line: $(tail -3 "$work/program.log")"
}

# An installed copy (root's prefix) run by a user who cannot write it: the tempo is kept in the
# user's configuration folder from one run to the next, and no box shows at the close.
case_installed_copy() {
  [ "$(id -u)" = 0 ] || { echo "needs root to install as root and run as another user: skipped"; exit 77; }
  local prefix=$work/prefix user_home=$work/home
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  [ -x "$prefix/bin/PLIMO" ] || fail "cmake --install installed no executable"
  for f in GreenLight_On.bmp GreenLight_Off.bmp Play.bmp Stop.bmp PLIMO_Beep.wav; do
    [ -f "$prefix/bin/Application Data/$f" ] || fail "cmake --install installed no $f"
  done
  mkdir -p "$user_home"
  chown nobody "$user_home"
  exe=$prefix/bin/PLIMO
  local as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups
    env HOME="$user_home" XDG_CONFIG_HOME="$user_home/config")
  start "${as_user[@]}"
  type_into "${TEMPO[@]}" 95
  close_window_without_box
  local ini=$user_home/config/PLIMO/Configurations.ini
  [ "$(setting "$ini" PLIMO_PLIMO)" = 95 ] || fail "the tempo was not kept in $ini"
  [ ! -e "$prefix/bin/Application Data/Configurations.ini" ] || fail "settings were written into the install"
  start "${as_user[@]}"
  close_window_without_box
  [ "$(setting "$ini" PLIMO_PLIMO)" = 95 ] || fail "the second run did not read the kept tempo"
}
close_window_without_box() {
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  xdotool key alt+F4
  for _ in $(seq 30); do
    [ -z "$(windows '^Error$')" ] || fail "a box showed at the close"
    alive || break
    sleep 0.1
  done
  wait_end
}

# A recording onto a file that reaches the file-size limit: the write failure shows its box, and
# once it is dismissed the program goes on; what was recorded up to the limit is a complete file.
case_file_full() {
  start bash -c 'ulimit -f 32; exec "$0" "$@"'
  type_into "${FILENAME[@]}" "take.wav"
  click "${SAVE[@]}"
  click "${ACTIVE[@]}"
  local box=
  for _ in $(seq 100); do
    box=$(windows '.' | head -1)
    [ -n "$box" ] && break
    alive || fail "the program ended when the file filled: $(tail -5 "$work/program.log")"
    sleep 0.1
  done
  [ -n "$box" ] || fail "no box came when the file filled"
  dismiss "$(xdotool getwindowname "$box")"
  click "${ACTIVE[@]}"
  sleep 1
  running
  note "the full file keeps $(complete_wave "$work/cwd/take.wav") s"
  close_window
}

# A take of a tone at a long delay, "Active" unchecked after about two seconds: the file holds
# the whole take, the last, part-filled buffer included, within 50 ms (at 1000 ms only whole
# buffers would be left otherwise). What the server has not yet handed to the capture when the
# reset comes is not in that buffer, so this also needs capture fragments short enough.
case_whole_take() {
  sed -i 's/^Record_Delay=.*/Record_Delay=1000/' "$data/Configurations.ini"
  start
  type_into "${FILENAME[@]}" "$work/take.wav"
  click "${SAVE[@]}"
  # A tone into the sink whose monitor the program captures, as a user's signal would be.
  sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 5 sine 440 vol 0.3
  paplay -d plimo_a "$work/tone.wav" &
  pids+=($!)
  sleep 0.3
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  xdotool mousemove --window "$win" "${ACTIVE[@]}"
  local t0 t1
  xdotool click 1
  # The take starts once the server has the capture stream: on PipeWire its session manager
  # links a new stream in about 0.1 s, which delays the start, not what follows.
  for _ in $(seq 200); do t0=$(date +%s.%N); [ "$(captures)" -ge 1 ] && break; sleep 0.005; done
  sleep 2.2
  t1=$(date +%s.%N)
  xdotool click 1
  sleep 1
  no_box
  running
  complete_wave "$work/take.wav" >/dev/null
  local held
  held=$(python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print("%.3f" % (w.getnframes() / w.getframerate()))' "$work/take.wav")
  note "active $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') s, the file holds $held s"
  awk -v a="$t0" -v b="$t1" -v h="$held" 'BEGIN { exit !(h >= b - a - 0.05) }' || fail "the take lost its end: $held s"
}

# Recording while the sound server has been stopped for 12 s (the monitor's stream failed long
# before), then a log-out's SIGTERM: the program ends within 6 s with status 0, no box waits for
# anybody, the settings are written and the recording is a complete file.
case_sigterm_server_stopped() {
  start
  type_into "${TEMPO[@]}" 83
  type_into "${FILENAME[@]}" "take.wav"
  click "${SAVE[@]}"
  click "${ACTIVE[@]}"
  sleep 2
  [ "$(captures)" = 1 ] || fail "the monitor does not run"
  stop_server
  sleep 12
  note "sending SIGTERM"
  local t0=${EPOCHREALTIME/./}
  kill -TERM "$program"
  for _ in $(seq 120); do alive || break; sleep 0.05; done
  local took=$(( (${EPOCHREALTIME/./} - t0) / 1000 ))
  alive && { resume_server; fail "the program did not end within 6 s of SIGTERM"; }
  resume_server
  local status=0
  wait "$program" || status=$?
  [ "$status" = 0 ] || fail "the program ended with status $status: $(tail -5 "$work/program.log")"
  note "ended ${took} ms after SIGTERM"
  [ "$(setting "$data/Configurations.ini" PLIMO_PLIMO)" = 83 ] || fail "the tempo was not written"
  note "recorded $(complete_wave "$work/cwd/take.wav") s"
  grep -q "Application Error" "$work/program.log" && note "said on stderr: $(grep "Application Error" "$work/program.log" | head -1)"
  return 0
}

# The metronome at 120 with the sound server stopped for 8 s: the window answers a click on
# "About..." within 1 s throughout, and once the server is back the beat is heard again.
case_metronome_server_stopped() {
  start
  type_into "${TEMPO[@]}" 120
  click "${PLAY[@]}"
  sleep 1
  stop_server
  local t0=$SECONDS worst=0 ms
  while [ $((SECONDS - t0)) -lt 8 ]; do
    ms=$(about_answers_in)
    [ "$ms" -gt "$worst" ] && worst=$ms
    sleep 0.3
  done
  resume_server
  note "with the server stopped the window answered About within ${worst} ms"
  # 1 s asked for; xdotool and the screen capture take their own time on a loaded machine.
  [ "$worst" -le 1000 ] || fail "the window took ${worst} ms to answer About with the server stopped"
  running
  sleep 2
  listen 3 "$work/after.wav"
  loud "$work/after.wav" || fail "no beat after the server came back"
  click "${ABOUT[@]}"
  sleep 0.3
  [ -z "$(windows '.')" ] || { dismiss "$(xdotool getwindowname "$(windows '.' | head -1)")"; }
  close_window
}

# The program started before its sound server: once the server is there, the next start of the
# metronome clicks on it, and "Active" monitors on it, each within 3 s.
case_server_starts_late() {
  late=$work/late-server
  late_script=$source/scripts/pulse-test-server.sh
  on_pipewire && late_script=$source/scripts/pipewire-test-server.sh
  local late_env=(env PULSE_SERVER="unix:$late/native" PULSE_CLIENTCONFIG="$late/client.conf" PULSE_COOKIE="$late/cookie"
    PIPEWIRE_RUNTIME_DIR="$late/runtime")
  start "${late_env[@]}"
  click "${PLAY[@]}"
  sleep 1
  click "${PLAY[@]}"
  PLIMO_PULSE_DIR=$late PLIMO_PW_DIR=$late bash "$late_script" start >/dev/null
  late_stop() { PLIMO_PULSE_DIR=$late PLIMO_PW_DIR=$late bash "$late_script" stop >/dev/null 2>&1 || true; }
  trap 'late_stop; cleanup' EXIT
  note "the server started"
  click "${PLAY[@]}"
  "${late_env[@]}" timeout 3 parecord -d plimo_a.monitor --latency-msec=20 --file-format=wav --rate=48000 --channels=1 "$work/late.wav" || true
  loud "$work/late.wav" || fail "no click within 3 s of the server starting"
  click "${PLAY[@]}"
  local box
  box=$(windows '.' | head -1)
  [ -z "$box" ] || dismiss "$(xdotool getwindowname "$box")"
  click "${ACTIVE[@]}"
  local n=0
  for _ in $(seq 30); do
    n=$("${late_env[@]}" pactl list short source-outputs | grep -c . || true)
    [ "$n" -ge 1 ] && break
    sleep 0.1
  done
  [ "$n" -ge 1 ] || fail "\"Active\" does not monitor on the server that started late"
  no_box
  click "${ACTIVE[@]}"
  sleep 1
  close_window
  note "said on stderr: $(grep 'PLIMO audio' "$work/program.log" | tr '\n' '|')"
}

# Monitoring while the sound server stops for 8 s: the device error's box shows, the failed run
# ends (nothing of the monitor stays open on the server, "Active" unchecked), and once the server
# is back one click on "Active" monitors again.
case_server_stopped_while_monitoring() {
  start
  click "${ACTIVE[@]}"
  sleep 2
  [ "$(captures)" = 1 ] || fail "the monitor does not run"
  stop_server
  sleep 8
  resume_server
  local box
  box=$(wait_window "Application Error")
  note "box shown"
  press "$box" Return
  for _ in $(seq 30); do box=$(windows '^Application Error$' | head -1); [ -z "$box" ] && break; press "$box" Return; done
  sleep 1
  running
  [ "$(captures)" = 0 ] || fail "the failed run still captures"
  local ours
  ours=$(pactl list sink-inputs | grep -c 'application.name = "PLIMO"' || true)
  [ "$ours" = 0 ] || fail "$ours streams of the program stay open on the server after the failed run: $(pactl list sink-inputs | grep -E 'media.name|Sample|Corked' | tr -s ' \t\n' ' ') $(cat "$work/program.log")"
  click "${ACTIVE[@]}"
  sleep 2
  no_box
  [ "$(captures)" = 1 ] || { click "${ACTIVE[@]}"; sleep 2; fail "one click on \"Active\" does not monitor again (a second click: $(captures) capture streams; $(tail -3 "$work/program.log" | tr '\n' '|'))"; }
  click "${ACTIVE[@]}"
  sleep 1
  close_window
}

"case_$case"
echo "PASS: $case"
