#!/usr/bin/env bash
# One connection reading a 1 GiB body from a local nginx: the download transport against the
# curl command line, same file, same run, rounds interleaved. Prints MiB/s per round and the
# median ratio (transport / curl). Both results are checked by SHA-256 first.
# Usage: bench/transport.sh   (env: BUILD=build dir, default build-net; ROUNDS, default 5;
#                              SIZE_MB, default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-net}
rounds=${ROUNDS:-5}
size_mb=${SIZE_MB:-1024}
if [ ! -x "$build/transport_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target transport_bench >/dev/null
command -v nginx >/dev/null || { echo "nginx is missing (scripts/setup.sh bench installs it)"; exit 1; }

dir=$(mktemp -d)
chmod 755 "$dir"
cleanup() { [ -n "${ngx:-}" ] && kill "$ngx" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
mkdir -p "$dir/www" "$dir/logs"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$dir/www/file.bin"
sha=$(sha256sum "$dir/www/file.bin" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<NGX
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
NGX
nginx -p "$dir" -c "$dir/nginx.conf" &
ngx=$!
url="http://127.0.0.1:$port/file.bin"
for _ in $(seq 100); do curl -s -o /dev/null "$url" -r 0-0 && break; sleep 0.05; done

[ "$(curl -s "$url" | sha256sum | cut -d' ' -f1)" = "$sha" ] || { echo "curl: SHA-256 mismatch"; exit 1; }
TARN_BENCH_URL=$url TARN_BENCH_SHA256=$sha "$build/transport_bench" --benchmark_format=json \
  >"$dir/check.json" 2>/dev/null
grep -q '"error_occurred": true' "$dir/check.json" && { echo "transport: check failed"; exit 1; }

echo "one connection, ${size_mb} MiB from nginx on loopback; ${rounds} rounds"
ratios=()
for i in $(seq "$rounds"); do
  c=$(curl -s -o /dev/null -w '%{speed_download}' "$url")
  t=$(TARN_BENCH_URL=$url "$build/transport_bench" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
  r=$(python3 -c "print('%.3f' % ($t / $c))")
  ratios+=("$r")
  python3 -c "print('round $i: curl %.0f MiB/s, transport %.0f MiB/s, ratio $r' % ($c / 2**20, $t / 2**20))"
done
python3 -c "import statistics,sys; print('median ratio transport/curl: %.3f' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
