#!/bin/sh
# A private PulseAudio server for the audio tests and benchmarks: two null sinks, the first
# the default sink with its monitor the default source, so what is played through ALSA's
# "default" PCM (given to the pulse plugin by the exported ALSA_CONFIG_PATH) is captured back
# from it.
#
#   scripts/pulse-test-server.sh start   starts it (if not running) and prints the exports
#   scripts/pulse-test-server.sh env     prints the exports of a running server
#   scripts/pulse-test-server.sh stop    stops it by its own pid and removes its folder
#
# Use: eval "$(scripts/pulse-test-server.sh start)". The folder is PLIMO_PULSE_DIR, by
# default /tmp/plimo-pulse-<uid>; the tests also find the server there without the exports.
set -eu
. "$(dirname "$0")/stop-pid.sh"
. "$(dirname "$0")/alsa-default.sh"

dir=${PLIMO_PULSE_DIR:-/tmp/plimo-pulse-$(id -u)}
socket=$dir/native

exports() {
    echo "export PULSE_SERVER=unix:$socket"
    echo "export PULSE_CLIENTCONFIG=$dir/client.conf"
    echo "export PULSE_COOKIE=$dir/cookie"
    echo "export ALSA_CONFIG_PATH=$dir/alsa.conf"
}

client() {
    PULSE_SERVER=unix:$socket PULSE_CLIENTCONFIG=$dir/client.conf PULSE_COOKIE=$dir/cookie "$@"
}

running() {
    [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null &&
        client pactl info >/dev/null 2>&1
}

start() {
    if running; then
        exports
        return 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir/runtime" "$dir/state"
    chmod 700 "$dir" "$dir/runtime"
    cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=plimo_a rate=48000 channels=2 format=s16le norewinds=1 sink_properties=device.description=PLIMO_A
load-module module-null-sink sink_name=plimo_b rate=48000 channels=2 format=s16le norewinds=1 sink_properties=device.description=PLIMO_B
set-default-sink plimo_a
set-default-source plimo_a.monitor
PA
    printf 'autospawn = no\n' >"$dir/client.conf"
    alsa_config "$dir"
    : >"$dir/cookie"
    # Its own runtime, state and home so that nothing of a user's session is touched.
    HOME=$dir XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/state PULSE_RUNTIME_PATH=$dir/runtime \
    PULSE_STATE_PATH=$dir/state \
        nohup pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
        -F "$dir/default.pa" --use-pid-file=no --disallow-exit=yes --log-target=file:"$dir/log" >/dev/null 2>&1 </dev/null &
    echo $! >"$dir/pid"
    i=0
    while ! client pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
            echo "pulse-test-server: the server did not come up; log in $dir/log" >&2
            [ -f "$dir/log" ] && tail -n 20 "$dir/log" >&2
            return 1
        fi
        sleep 0.1
    done
    exports
}

stop() {
    [ -f "$dir/pid" ] || return 0
    stop_pid "$(cat "$dir/pid")"
    rm -rf "$dir"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env)
    running || { echo "pulse-test-server: not running" >&2; exit 1; }
    exports
    ;;
*)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
