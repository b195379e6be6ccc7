#!/usr/bin/env python3
"""GET /events under load: /health latency while 32 event streams are open and 64 download
connections run, beside the same engine idle; how soon a pause reaches every stream; events per
stream and second.

A local nginx serves one generated file, each request paced (limit_rate) so the downloads last
through the measurement. A loopback link takes the object-store profile, which opens at most 32
connections per download: two downloads of the file run at once (two slots) for 64. Phases, one
engine:
  idle:    /health latency, nothing else running
  loaded:  32 streams reading, the two downloads, /health latency again
  pause:   POST /download/pause; time until each stream has the "paused" event, against the
           time until the reply (max over the streams)
The download is then resumed, both are finished and checked by SHA-256.
/health latency: one kept-alive connection, a request every 10 ms for SECONDS, p50/p99/max;
the client's own time to read the reply included.

Usage: bench/events_bench.py [--bin build-release/tarnix-component] [--mib 1024] [--seconds 8]
The machine is shared: compare the two phases of one run; the load average is printed.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_bench import free_port, load1, proc_cpu  # noqa: E402  (shared helpers)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def health_latency(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    out = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        conn.request("GET", "/health")
        r = conn.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000)
        time.sleep(max(0, 0.010 - (time.perf_counter() - t)))
    conn.close()
    return out


class Stream(threading.Thread):
    """One reading /events client; notes when a text first appears in what it received."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.lock = threading.Lock()
        self.buf = b""
        self.events = 0
        self.marks = {}  # text -> when first seen after watch()
        self.watching = []
        self.start()

    def watch(self, text):
        with self.lock:
            self.watching.append(text.encode())

    def seen(self, text):
        with self.lock:
            return self.marks.get(text.encode())

    def run(self):
        tail = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            now = time.perf_counter()
            with self.lock:
                scan = tail + data
                self.events += data.count(b"event: ")
                for w in self.watching:
                    if w not in self.marks and w in scan:
                        self.marks[w] = now
                tail = scan[-512:]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def api(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json"} if body is not None else {})
    r = conn.getresponse()
    out = json.loads(r.read() or b"null")
    conn.close()
    return out


def row(name, lat):
    print("  %-44s n=%5d  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms"
          % (name, len(lat), pct(lat, 50), pct(lat, 99), max(lat)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-release/tarnix-component")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--rate", default="1m", help="nginx limit_rate per request")
    a = ap.parse_args()
    for tool in ("nginx",):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/setup.sh bench installs it)" % tool)

    work = tempfile.mkdtemp(prefix="tarnix-events-bench-")
    procs = []
    try:
        os.chmod(work, 0o755)  # nginx's workers read as an unprivileged user
        www = os.path.join(work, "www")
        os.makedirs(www)
        data = os.path.join(www, "big.bin")
        digest = hashlib.sha256()
        with open(data, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(a.mib):
                chunk = block[i % 256:] + block[:i % 256]
                f.write(chunk)
                digest.update(chunk)
        want = digest.hexdigest()

        nport = free_port()
        os.makedirs(os.path.join(work, "nginx", "logs"))
        conf = os.path.join(work, "nginx", "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 2; pid %s/nginx.pid; error_log %s/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  server { listen 127.0.0.1:%d; root %s; limit_rate %s; } }
""" % (os.path.join(work, "nginx"), os.path.join(work, "nginx"), nport, www, a.rate))
        procs.append(subprocess.Popen(["nginx", "-p", os.path.join(work, "nginx"), "-c", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        port = free_port()
        for d in ("home", "appdata", "dl"):
            os.makedirs(os.path.join(work, d))
        env = dict(os.environ, HOME=os.path.join(work, "home"),
                   LOCALAPPDATA=os.path.join(work, "appdata"),
                   TARN_DOWNLOAD_ROOT=os.path.join(work, "dl"), TARN_PORT=str(port),
                   TARN_ALLOW_LOCAL_TEST="1")
        for k in [k for k in env if k.startswith("TARN_") and k not in (
                "TARN_DOWNLOAD_ROOT", "TARN_PORT", "TARN_ALLOW_LOCAL_TEST")]:
            del env[k]
        eng = subprocess.Popen([a.bin, "--no-ui"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(eng)
        for _ in range(400):
            try:
                if api(port, "GET", "/health").get("ok"):
                    break
            except OSError:
                time.sleep(0.025)

        print("load average (1 min) at start: %.2f" % load1())
        print("/health latency:")
        row("idle engine", health_latency(port, a.seconds))

        streams = [Stream(port) for _ in range(32)]
        time.sleep(0.3)
        cpu0 = proc_cpu(eng.pid)
        tids = []
        for _ in range(2):
            r = api(port, "POST", "/download",
                    {"url": "http://127.0.0.1:%d/big.bin" % nport, "conns": 64})
            if not r.get("ok"):
                sys.exit("download refused: %s" % r)
            tids.append(r["id"])
        tid = tids[0]
        time.sleep(1.0)  # every connection open
        ev0 = sum(s.events for s in streams)
        t0 = time.perf_counter()
        loaded = health_latency(port, a.seconds)
        span = time.perf_counter() - t0
        ev1 = sum(s.events for s in streams)
        sts = [api(port, "GET", "/download/status?id=" + t)["task"] for t in tids]
        st = sts[0]
        row("32 streams + downloads, %d connections" % sum(x["activeConns"] for x in sts), loaded)
        for x in sts:
            print("  download while measured: %s, %.1f MB/s, activeConns %d %s"
                  % (x["state"], x["mbps"], x["activeConns"], x["error"]))
        print("  task events per stream and second: %.2f (streams: min %.2f, max %.2f)"
              % ((ev1 - ev0) / 32.0 / span, min(s.events for s in streams) / span,
                 max(s.events for s in streams) / span))

        for s in streams:
            s.watch('"state":"paused"')
        t = time.perf_counter()
        api(port, "POST", "/download/pause", {"id": tid})
        replied = time.perf_counter()
        deadline = time.time() + 5
        while time.time() < deadline and any(s.seen('"state":"paused"') is None for s in streams):
            time.sleep(0.001)
        seen = [s.seen('"state":"paused"') for s in streams]
        if st["state"] != "running":
            print("pause: not measured, the download is %s" % st["state"])
        elif any(x is None for x in seen):
            print("pause: %d of 32 streams never got the event" % sum(x is None for x in seen))
        else:
            print("pause: reply after %.1f ms; event on all 32 streams after %.1f ms (max), "
                  "%.1f ms (median) from the request"
                  % ((replied - t) * 1000, (max(seen) - t) * 1000,
                     (sorted(seen)[16] - t) * 1000))
        api(port, "POST", "/download/resume", {"id": tid})
        for t in tids:
            while True:
                st = api(port, "GET", "/download/status?id=" + t)["task"]
                if st["state"] in ("done", "error", "canceled"):
                    break
                time.sleep(0.5)
            if st["state"] != "done":
                sys.exit("download ended %s: %s" % (st["state"], st["error"]))
            got = hashlib.sha256()
            with open(st["dest"], "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    got.update(chunk)
            print("download: %s, %s, avg %.1f MB/s"
                  % (st["state"], "sha256 ok" if got.hexdigest() == want else "SHA-256 MISMATCH",
                     st["avgMbps"]))
        print("engine CPU from the first download to the end: %.1f s" % (proc_cpu(eng.pid) - cpu0))
        for s in streams:
            s.close()
        print("load average (1 min) at end: %.2f" % load1())
    finally:
        for p in procs:  # only what this script started, by pid
            if p.poll() is None:
                p.terminate()  # nginx's master then ends its workers too
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
