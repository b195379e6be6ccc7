#!/usr/bin/env python3
"""Pause soak: several engines at once, each admitting downloads and pausing, resuming and
cancelling them in quick rounds over fresh connections; counts the commands whose connection
closed without an answer (there must be none).

A threaded Python server on 127.0.0.1 serves one generated file, with ranges, paced so that
every download is still running when it is paused.

Usage: bench/pause_soak.py [--bin build/tarnix-component] [--engines 6] [--rounds 60]
Only processes this script started are ended, by their pid; traffic stays on 127.0.0.1.
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

SIZE = 8 << 20
DATA = os.urandom(SIZE)


class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        first, last, status = 0, SIZE - 1, 200
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes="):
            a, b = rng[6:].split("-", 1)
            first, last, status = int(a), min(int(b), SIZE - 1) if b else SIZE - 1, 206
        self.send_response(status)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"soak"')
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, SIZE))
        self.end_headers()
        try:
            for pos in range(first, last + 1, 64 << 10):
                self.wfile.write(DATA[pos:min(pos + (64 << 10), last + 1)])
                time.sleep(0.05)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return json.loads(r.read() or b"null")
    finally:
        conn.close()


def engine(binary, url, rounds, lost, lock):
    sandbox = tempfile.mkdtemp(prefix="pause-soak-")
    for d in ("home", "appdata", "dl", "config"):
        os.makedirs(os.path.join(sandbox, d))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARN_")}
    env.update(HOME=sandbox + "/home", LOCALAPPDATA=sandbox + "/appdata",
               XDG_CONFIG_HOME=sandbox + "/config", TARN_DOWNLOAD_ROOT=sandbox + "/dl",
               TARN_PORT=str(port), TARN_ALLOW_LOCAL_TEST="1")
    log = open(os.path.join(sandbox, "engine.log"), "wb")
    proc = subprocess.Popen([binary, "--no-ui"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                conn.request("GET", "/health")
                conn.getresponse().read()
                conn.close()
                break
            except OSError:
                time.sleep(0.05)
        for r in range(rounds):
            tid = post(port, "/download", {"url": url, "fileName": "f%d.bin" % r}).get("id")
            for step in ("pause", "resume", "pause", "resume", "cancel"):
                try:
                    post(port, "/download/" + step, {"id": tid})
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        lost.append("round %d %s: %r" % (r, step, e))
    finally:
        try:
            post(port, "/shutdown", {})
        except (OSError, http.client.HTTPException):
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()  # only the engine this script started, by its pid
            proc.wait()
        log.close()
        shutil.rmtree(sandbox, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build/tarnix-component")
    ap.add_argument("--engines", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=60)
    args = ap.parse_args(argv)
    srv = Server(("127.0.0.1", 0), Files)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/f.bin" % srv.server_address[1]
    lost, lock = [], threading.Lock()
    threads = [threading.Thread(target=engine, args=(args.bin, url, args.rounds, lost, lock))
               for _ in range(args.engines)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    srv.shutdown()
    for line in lost:
        print(line)
    commands = args.engines * args.rounds * 5
    print("%d commands, %d without an answer" % (commands, len(lost)))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
