# Sourced by the test server scripts: stop_pid PID ends one of their processes, waking it first
# (a test may have stopped it), and kills it when it does not end within 5 s. A zombie (a process
# that died and waits for whoever adopted it to reap it) has ended.
pid_alive() {
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}
stop_pid() {
    pid_alive "$1" || return 0
    kill -CONT "$1" 2>/dev/null || true
    kill "$1" 2>/dev/null || true
    i=0
    while pid_alive "$1" && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    if pid_alive "$1"; then kill -9 "$1"; fi
}
