#!/usr/bin/python3
"""A stand-in sidecar: the loopback health and request protocol of a real
sidecar with fault switches, for tests and benchmarks. Standard library only.

Command line: the manifest's arguments, then --port N (last). The session
value comes from the variable named by --session-env (default
VOREL_SESSION); every request without it in X-Vorel-Session gets 401.
"""
import argparse
import hashlib
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--health-path", default="/health")
    p.add_argument("--slow-start-ms", type=int, default=0)
    p.add_argument("--bind-late-ms", type=int, default=0)
    p.add_argument("--exit-before-healthy", type=int)
    p.add_argument("--crash-after-ms", type=int)
    p.add_argument("--crash-signal")
    p.add_argument("--ignore-sigterm", action="store_true")
    p.add_argument("--garbage-bytes", type=int, default=0)
    p.add_argument("--grandchild", action="store_true")
    p.add_argument("--hang-health", action="store_true")
    p.add_argument("--health-body-bytes", type=int)
    p.add_argument("--give-port-to")
    p.add_argument("--metal-fail-unless-cpu", action="store_true")
    # The manifest may pass arguments of its own; the last --port wins.
    args, _unknown = p.parse_known_args()
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
STARTED = time.monotonic()
GRANDCHILD = None
# Set by the first healthy answer: a crash is timed from there, so a launch
# on a slow machine is never cut short before the supervisor saw it up.
HEALTHY = threading.Event()


def garbage(n):
    pattern = b"ok \xff\xfe bad \xc3( caf\xc3\xa9 \n"
    return (pattern * (n // len(pattern) + 1))[:n]


def open_fds():
    out = {}
    for name in sorted(os.listdir("/proc/self/fd"), key=int):
        try:
            out[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send_body(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if self.headers.get("X-Vorel-Session") == SESSION and SESSION:
            return True
        self.send_body(401, json.dumps({"error": "unauthorised"}))
        return False

    def do_GET(self):
        if not self.authorised():
            return
        url = urlparse(self.path)
        q = parse_qs(url.query)
        if url.path == ARGS.health_path:
            if ARGS.hang_health:
                while True:
                    time.sleep(3600)
            if (time.monotonic() - STARTED) * 1000 < ARGS.slow_start_ms:
                return self.send_body(503, json.dumps({"ok": False}))
            if ARGS.health_body_bytes is not None:
                n = ARGS.health_body_bytes
                pad = max(0, n - len('{"ok":true,"pad":""}'))
                return self.send_body(200, '{"ok":true,"pad":"' + "x" * pad + '"}')
            self.send_body(200, json.dumps({"ok": True}))
            HEALTHY.set()
            return
        if url.path == "/debug/info":
            info = {
                "pid": os.getpid(),
                "pgid": os.getpgid(0),
                "grandchild": GRANDCHILD,
                "argv": sys.argv,
                "cwd": os.getcwd(),
                "fds": open_fds(),
                "env": {k: os.environ.get(k) for k in (
                    "OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GGML_BACKEND", "ELECTRON_RUN_AS_NODE")},
                "sessionSha256": hashlib.sha256(SESSION.encode()).hexdigest(),
            }
            return self.send_body(200, json.dumps(info))
        if url.path == "/bytes":
            n = int(q.get("n", ["0"])[0])
            return self.send_body(200, b"b" * n, "application/octet-stream")
        if url.path == "/slow":
            time.sleep(int(q.get("ms", ["0"])[0]) / 1000)
            return self.send_body(200, json.dumps({"slow": True}))
        if url.path == "/slow-body":
            ms = int(q.get("ms", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            time.sleep(ms / 1000)
            self.wfile.write(b"67890")
            return
        self.send_body(404, json.dumps({"error": "not found"}))

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if urlparse(self.path).path != "/echo":
            return self.send_body(404, json.dumps({"error": "not found"}))
        headers = []
        for k, v in self.headers.items():
            if k.lower() == "x-vorel-session":
                v = "sha256:" + hashlib.sha256(v.encode()).hexdigest()
            headers.append([k, v])
        self.send_body(200, json.dumps({"headers": headers, "body": body.decode("utf-8", "replace")}))


def give_port_away(path, port):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(f"{port}\n".encode())


def main():
    global GRANDCHILD
    if ARGS.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if ARGS.garbage_bytes:
        sys.stdout.buffer.write(garbage(ARGS.garbage_bytes))
        sys.stdout.buffer.flush()
        sys.stderr.buffer.write(garbage(ARGS.garbage_bytes))
        sys.stderr.buffer.flush()
    if ARGS.metal_fail_unless_cpu and os.environ.get("GGML_BACKEND") != "CPU":
        sys.stderr.write("ggml_metal_init: error: device not supported\n")
        sys.stderr.flush()
        sys.exit(1)
    if ARGS.exit_before_healthy is not None:
        sys.stderr.write(f"standin: exiting with {ARGS.exit_before_healthy} before healthy\n")
        sys.stderr.flush()
        sys.exit(ARGS.exit_before_healthy)
    if ARGS.grandchild:
        pid = os.fork()
        if pid == 0:
            os.closerange(3, 1 << 16)
            while True:
                time.sleep(3600)
        GRANDCHILD = pid
    if ARGS.give_port_to:
        give_port_away(ARGS.give_port_to, ARGS.port)
        while True:
            time.sleep(3600)
    if ARGS.bind_late_ms:
        time.sleep(ARGS.bind_late_ms / 1000)
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ARGS.crash_after_ms is not None:
        def crash():
            HEALTHY.wait()
            time.sleep(ARGS.crash_after_ms / 1000)
            if ARGS.crash_signal:
                os.kill(os.getpid(), getattr(signal, ARGS.crash_signal))
                time.sleep(60)  # the signal reaches another thread first
            os._exit(3)
        threading.Thread(target=crash, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
