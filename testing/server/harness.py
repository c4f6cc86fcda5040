"""Starts the server harness and talks to it with real clients (curl)."""
import json
import os
import signal
import subprocess
import sys
import threading
import time


class Harness:
    def __init__(self, program, *args, **popen_args):
        # A test that makes the server log much passes a file for stderr: a
        # pipe nobody reads until the end would fill and stall the server.
        self.log_file = popen_args.pop("stderr", None)
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                                     stderr=self.log_file or subprocess.PIPE, **popen_args)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("harness did not start: " + self.proc.stderr.read().decode())
        info = json.loads(line)
        self.url = info["url"]
        self.token = info["token"]
        self.port = info["port"]
        self.shell_secret = info["shellSecret"]
        self.host = "127.0.0.1:%d" % self.port

    def stop(self, timeout=10):
        """SIGTERM, then the exit status and the log lines."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        if self.log_file:
            self.log_file.seek(0)
            return code, self.log_file.read().decode()
        return code, self.proc.stderr.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def open_sockets(pid):
    """How many sockets the process holds (its other descriptors come and
    go with its threads' event loops)."""
    fd_dir = "/proc/%d/fd" % pid
    n = 0
    for f in os.listdir(fd_dir):
        try:
            n += os.readlink(os.path.join(fd_dir, f)).startswith("socket:")
        except OSError:
            pass
    return n


class SocketPeak:
    """The most sockets `pid` held while the block ran, sampled every
    `interval` seconds on a thread of its own; `peak` starts at `start`."""

    def __init__(self, pid, start, interval):
        self.pid, self.peak, self.interval = pid, start, interval
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._done.is_set():
            try:
                self.peak = max(self.peak, open_sockets(self.pid))
            except OSError:
                pass
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        v = self.headers.get(name.lower())
        return v[0] if v else None

    def json(self):
        return json.loads(self.body)


def curl(url, method="GET", headers=(), body=None, extra=()):
    args = ["curl", "-s", "-i", "--max-time", "10", "-X", method]
    if method == "HEAD":
        args = ["curl", "-s", "-I", "--max-time", "10"]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["--data-binary", "@-"]
    args += list(extra)
    args.append(url)
    if isinstance(body, str):
        body = body.encode()
    out = subprocess.run(args, input=body, capture_output=True, check=True).stdout
    # Skip interim answers (100 Continue).
    while True:
        head, _, rest = out.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        if status >= 200:
            break
        out = rest
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return Reply(status, headers, rest.decode("utf-8", "replace"))


class Checker:
    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, what, cond):
        if not cond:
            self.failures.append(what)

    def finish(self):
        for f in self.failures:
            print("FAIL " + f)
        if self.failures:
            sys.exit(1)
        print("ok")


class RawWebSocket:
    """A minimal blocking WebSocket client over a plain socket. It reads only
    when asked, so a test decides exactly when the server's frames are taken."""

    def __init__(self, port, token, timeout=30):
        import base64
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Protocol: vorel.v1, vorel.bearer.%s\r\n\r\n"
                           % (port, key, token)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("upgrade refused: %r" % self.buf)
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        if self.status != 101:
            raise RuntimeError("upgrade refused: %r" % head)

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_frame(self):
        """(opcode, payload) of the next frame from the server."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._take(2), "big")
        elif n == 127:
            n = int.from_bytes(self._take(8), "big")
        return b0 & 0x0F, self._take(n)

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def close(self):
        self.sock.close()
