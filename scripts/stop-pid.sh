# Sourced by the test server scripts: stop_pid PID ends one of their processes, waking it first
# (a test may have stopped it), and kills it when it does not end within 5 s.
stop_pid() {
    kill -0 "$1" 2>/dev/null || return 0
    kill -CONT "$1" 2>/dev/null || true
    kill "$1" 2>/dev/null || true
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    if kill -0 "$1" 2>/dev/null; then kill -9 "$1"; fi
}
