#!/bin/sh
# A private headless PipeWire for the audio tests and benchmarks, reached exactly like the
# PulseAudio test server (pulse-test-server.sh): its pulse socket, client.conf and cookie in
# the folder, the same two null sinks at 48 kHz s16 stereo, plimo_a the default sink and its
# monitor the default source, ALSA's "default" PCM reaching it through the pulse plugin.
#
#   scripts/pipewire-test-server.sh start   starts it (if not running) and prints the exports
#   scripts/pipewire-test-server.sh env     prints the exports of a running server
#   scripts/pipewire-test-server.sh stop    stops each process by its own pid, removes the folder
#
# Use: eval "$(scripts/pipewire-test-server.sh start)". The folder is PLIMO_PW_DIR, by default
# /tmp/plimo-pw-<uid>. It runs pipewire, wireplumber (no hardware monitors, nothing restored)
# and pipewire-pulse on a bus of its own; config, state and runtime all live in the folder.
# The file "pid" holds pipewire-pulse's pid, the process the clients talk to, so a test that
# stops "the server" by that file stalls it as it would stall PulseAudio.
set -eu
. "$(dirname "$0")/stop-pid.sh"
. "$(dirname "$0")/alsa-default.sh"

dir=${PLIMO_PW_DIR:-/tmp/plimo-pw-$(id -u)}
socket=$dir/native
procs="pipewire wireplumber pipewire-pulse dbus"

exports() {
    echo "export PULSE_SERVER=unix:$socket"
    echo "export PULSE_CLIENTCONFIG=$dir/client.conf"
    echo "export PULSE_COOKIE=$dir/cookie"
    # Native clients reach the daemon's own socket, never the user's.
    echo "export PIPEWIRE_RUNTIME_DIR=$dir/runtime"
    echo "export PIPEWIRE_REMOTE=pipewire-0"
    # ALSA's "default" through the pulse plugin, even where pipewire-alsa has taken it.
    echo "export ALSA_CONFIG_PATH=$dir/alsa.conf"
    # The tests look up the server's folder (and its pid) there.
    echo "export PLIMO_PULSE_DIR=$dir"
}

client() {
    PULSE_SERVER=unix:$socket PULSE_CLIENTCONFIG=$dir/client.conf PULSE_COOKIE=$dir/cookie "$@"
}

alive() {
    [ -f "$dir/$1.pid" ] && kill -0 "$(cat "$dir/$1.pid")" 2>/dev/null
}

running() {
    for p in $procs; do alive "$p" || return 1; done
    client pactl info >/dev/null 2>&1
}

# Runs a server process in the folder's environment, its pid in <name>.pid.
spawn() {
    name=$1
    shift
    HOME=$dir XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state \
    XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus \
    PIPEWIRE_RUNTIME_DIR=$dir/runtime PIPEWIRE_REMOTE=pipewire-0 DISPLAY= WAYLAND_DISPLAY= \
    PULSE_SERVER= PULSE_CLIENTCONFIG= PULSE_COOKIE= \
        nohup "$@" >"$dir/$name.log" 2>&1 </dev/null &
    echo $! >"$dir/$name.pid"
}

# Waits until the command succeeds while the named process lives.
await() {
    name=$1
    shift
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! alive "$name"; then
            echo "pipewire-test-server: $name did not come up; logs in $dir" >&2
            tail -n 20 "$dir/$name.log" >&2 || true
            stop
            return 1
        fi
        sleep 0.1
    done
}

configure() {
    mkdir -p "$dir/runtime" "$dir/config/pipewire" "$dir/config/wireplumber/main.lua.d" \
        "$dir/config/wireplumber/bluetooth.lua.d" "$dir/state" "$dir/data" "$dir/cache"
    chmod 700 "$dir" "$dir/runtime"
    # What both processes load first: the converter, real-time scheduling and the native protocol.
    base='context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }'
    # The daemon with a desktop's clock (48 kHz, quantum 1024 down to 16) and the two sinks.
    cat >"$dir/config/pipewire/pipewire.conf" <<CONF
context.properties = {
    link.max-buffers = 16
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 1024
    default.clock.min-quantum = 16
    default.clock.max-quantum = 2048
}
$base
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Freewheel-Driver
                 priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = plimo_a node.description = PLIMO_A
                 media.class = Audio/Sink audio.format = S16LE audio.rate = 48000 audio.channels = 2
                 audio.position = [ FL FR ] monitor.channel-volumes = true priority.session = 2000 } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = plimo_b node.description = PLIMO_B
                 media.class = Audio/Sink audio.format = S16LE audio.rate = 48000 audio.channels = 2
                 audio.position = [ FL FR ] monitor.channel-volumes = true priority.session = 1000 } }
]
CONF
    # The pulse protocol on the folder's socket, nothing loaded beside it.
    cat >"$dir/config/pipewire/pipewire-pulse.conf" <<CONF
$base
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
    server.address = [ "unix:$socket" ]
}
CONF
    # WirePlumber: no ALSA, V4L2, libcamera or Bluetooth devices; no stream volumes or targets
    # remembered, no device state kept, so nothing of one run reaches the next.
    cat >"$dir/config/wireplumber/main.lua.d/60-plimo.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
stream_defaults.enabled = false
device_defaults.properties["use-persistent-storage"] = false
device_defaults.properties["auto-echo-cancel"] = false
LUA
    cat >"$dir/config/wireplumber/bluetooth.lua.d/60-plimo.lua" <<'LUA'
bluez_monitor.enabled = false
LUA
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    printf 'autospawn = no\n' >"$dir/client.conf"
    alsa_config "$dir"
    : >"$dir/cookie"
}

start() {
    if running; then
        exports
        return 0
    fi
    stop
    configure
    spawn dbus dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf"
    await dbus test -S "$dir/bus"
    spawn pipewire pipewire -c "$dir/config/pipewire/pipewire.conf"
    await pipewire test -S "$dir/runtime/pipewire-0"
    spawn wireplumber wireplumber
    spawn pipewire-pulse pipewire-pulse -c "$dir/config/pipewire/pipewire-pulse.conf"
    cp "$dir/pipewire-pulse.pid" "$dir/pid"
    await pipewire-pulse client pactl info
    # The defaults once the session manager has seen both sinks.
    await wireplumber client sh -c "pactl list short sinks | grep -q plimo_b"
    client pactl set-default-sink plimo_a
    client pactl set-default-source plimo_a.monitor
    await wireplumber client sh -c "pactl info | grep -q 'Default Source: plimo_a.monitor'"
    exports
}

stop() {
    # The session manager and the pulse server before the daemon, the bus last.
    for p in wireplumber pipewire-pulse pipewire dbus; do
        [ -f "$dir/$p.pid" ] || continue
        stop_pid "$(cat "$dir/$p.pid")"
    done
    rm -rf "$dir"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env)
    running || { echo "pipewire-test-server: not running" >&2; exit 1; }
    exports
    ;;
*)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
