#!/usr/bin/env bash
# Start-up time to the first /health answer, idle memory, and /health throughput under wrk.
# Usage: bench/api_bench.sh [path/to/tarnix-component]   (default: a Release build in build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-release/tarnix-component}
if [ ! -x "$bin" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF >/dev/null
  cmake --build build-release --target tarnix-component >/dev/null
fi
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh bench installs it)"; exit 1; }

sandbox=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$sandbox"; }
trap cleanup EXIT

# Polls with raw connects so that the measurement is not the cost of starting curl each time.
LOCALAPPDATA=$sandbox HOME=$sandbox TARN_DOWNLOAD_ROOT=$sandbox/dl TARN_PORT=$port \
  python3 - "$bin" "$port" > "$sandbox/pid" <<'PY'
import os, socket, subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen([sys.argv[1], "--no-ui"])
while True:
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=1)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        if s.recv(16).startswith(b"HTTP/1.1 200"):
            break
    except OSError:
        time.sleep(0.0005)
print(p.pid)
print("start-up to first /health answer: %.1f ms" % ((time.perf_counter() - start) * 1000), file=sys.stderr)
PY
pid=$(cat "$sandbox/pid")
sleep 1
echo "idle RSS: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$pid/status)"

echo "wrk -t2 -c32 -d10s /health (engine on cores ${TARNIX_CPUS:-all}):"
[ -n "${TARNIX_CPUS:-}" ] && taskset -pc "$TARNIX_CPUS" "$pid" >/dev/null
wrk -t2 -c32 -d10s "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|Latency|requests in'
echo "RSS after load: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$pid/status)"
