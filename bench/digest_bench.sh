#!/usr/bin/env bash
# What the digest check costs a ticket download: the same file fetched through POST
# /download/ticket with and without a SHA-256 in the exchange reply, rounds alternating, from a
# local nginx; a small Python stand-in plays the service (exchange, keep-alive,
# task-downloaded). Prints the median wall time from the request to "done" of each kind and
# the added time of the checked downloads, beside the time sha256sum needs to hash the same
# file after the fact (what a check after the download would add).
# Usage: bench/digest_bench.sh
# Env:   BIN      engine binary (default: a Release build in build-release, rebuilt)
#        SIZE_MIB file size (default 1024)
#        ROUNDS   rounds of each kind (default 3)
# The machine is shared: compare the two kinds within one run, never figures across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
if [ -z "${BIN:-}" ]; then
  BIN=build-release/tarnix-component
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF >/dev/null
  cmake --build build-release --target tarnix-component -j3 >/dev/null
fi
bin=$(realpath "$BIN")
for t in nginx curl python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "$t is missing (scripts/setup.sh bench installs it)"; exit 1; }
done

dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
mkdir -p "$dir/www" "$dir/ngx/logs" "$dir/home" "$dir/Downloads"
head -c "$((size * 1024 * 1024))" /dev/urandom > "$dir/www/file.bin"
sha=$(sha256sum "$dir/www/file.bin" | cut -d' ' -f1)

ngx_port=$(free_port)
cat > "$dir/ngx/nginx.conf" <<NGX
worker_processes 4;
daemon off;
pid $dir/ngx/nginx.pid;
error_log $dir/ngx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$ngx_port backlog=1024; root $dir/www; }
}
NGX
nginx -p "$dir/ngx" -c "$dir/ngx/nginx.conf" &
pids+=($!)

svc_port=$(free_port)
FILE_URL="http://127.0.0.1:$ngx_port/file.bin" SHA="$sha" python3 - "$svc_port" <<'PY' &
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Service(BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        reply = {"ok": True}
        if self.path.endswith("/ticket/exchange"):
            t = body.get("ticket", "")
            reply.update(primaryUrl=os.environ["FILE_URL"] + "?t=" + t, saveName=t + ".bin")
            if t.startswith("checked"):
                reply["sha256"] = os.environ["SHA"]
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Service).serve_forever()
PY
pids+=($!)

eng_port=$(free_port)
HOME=$dir/home LOCALAPPDATA=$dir/home TARN_DOWNLOAD_ROOT=$dir/Downloads TARN_PORT=$eng_port \
  TARN_ALLOW_LOCAL_TEST=1 "$bin" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$eng_port/health" >/dev/null && \
    curl -s -o /dev/null "http://127.0.0.1:$svc_port/" && \
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$ngx_port/file.bin" && break
  sleep 0.05
done

python3 - "$eng_port" "$svc_port" "$dir/Downloads" "$sha" "$rounds" "$size" <<'PY'
import hashlib, json, os, statistics, subprocess, sys, time, urllib.request

port, svc, root, sha, rounds, size = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
def call(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path),
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read())

times = {"plain": [], "checked": []}
for i in range(rounds):
    for kind in ("plain", "checked"):
        t = "%s-%d" % (kind, i)
        t0 = time.monotonic()
        r = call("/download/ticket", {"ticket": t, "apiBase": "http://127.0.0.1:%s" % svc})
        if not r.get("ok"):
            sys.exit("ticket refused: %r" % r)
        while True:
            task = call("/download/status?id=" + r["id"])["task"]
            if task["state"] in ("done", "error", "canceled"):
                break
            time.sleep(0.01)
        dt = time.monotonic() - t0
        if task["state"] != "done":
            sys.exit("%s ended %s: %s" % (t, task["state"], task["error"]))
        path = os.path.join(root, t + ".bin")
        if kind == "plain":  # the checked ones were checked by the engine itself
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for b in iter(lambda: f.read(1 << 20), b""):
                    h.update(b)
            if h.hexdigest() != sha:
                sys.exit("%s: wrong content" % t)
        # What a check after the download would cost: the same file hashed from the page cache.
        if kind == "checked" and i == 0:
            h0 = time.monotonic()
            subprocess.run(["sha256sum", path], check=True, stdout=subprocess.DEVNULL)
            after = time.monotonic() - h0
        os.remove(path)
        times[kind].append(dt)
        print("  %-8s round %d: %.2f s (%.0f MiB/s)" % (kind, i + 1, dt, size / dt))

p, c = statistics.median(times["plain"]), statistics.median(times["checked"])
print("size %d MiB, %d rounds each, medians:" % (size, rounds))
print("  unchecked: %.2f s   checked: %.2f s   added: %+.2f s (%+.1f%%)" % (p, c, c - p, 100 * (c - p) / p))
print("  for comparison, sha256sum of the finished file afterwards: %.2f s (%.1f%% of the unchecked download)" % (after, 100 * after / p))
PY
# The engine's own account of each check: how much it hashed while downloading, and the rest.
find "$dir/home" -name component.log -exec grep -h "SHA-256" {} + | sed 's/^/  engine: /' || true
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
