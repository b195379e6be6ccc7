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
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)"; exit 1; }

sandbox=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$sandbox"; }
trap cleanup EXIT

start=$(date +%s%N)
LOCALAPPDATA=$sandbox HOME=$sandbox TARN_DOWNLOAD_ROOT=$sandbox/dl TARN_PORT=$port "$bin" --no-ui &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.001; done
ready=$(date +%s%N)
echo "start-up to first /health answer: $(( (ready - start) / 1000000 )) ms"

sleep 1
echo "idle RSS: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$pid/status)"

echo "wrk -t2 -c32 -d10s /health:"
wrk -t2 -c32 -d10s "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|Latency|requests in'
echo "RSS after load: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$pid/status)"
