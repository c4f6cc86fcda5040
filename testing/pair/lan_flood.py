"""Other devices on the LAN holding the pairing listener's places, and the
phone's call timed under them; shared by the namespace test and the bench.

A flood keeps `count` connections from its source addresses open and makes
each one again as soon as the Core closes it, as a device that reconnects at
once would. Kinds:
  silent      TCP only, nothing sent
  slow_hello  a TLS 1.3 ClientHello sent a byte a second
  idle_tls    the TLS handshake finished, then nothing sent
Every flood is bounded: it stops after `seconds` or `max_connects` connects,
whichever comes first. Each runs in a process of its own, as another device
would: in the caller's, it would hold the interpreter's lock while the
phone's connection waits to send its ClientHello. Python standard library
only.
"""

import errno
import json
import os
import select
import selectors
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import TIME_SCALE  # noqa: E402


def _client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def client_hello():
    """The bytes of a real TLS 1.3 ClientHello, as the phone stand-in sends it."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = _client_context().wrap_bio(inc, out, server_hostname="vorel-pair")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = out.read()
    assert hello[:1] == b"\x16", hello[:8]
    return hello


class _Slot:
    __slots__ = ("source", "sock", "connected", "tls", "inc", "out", "shaken", "sent", "was_up")
    # was_up: this connection of the slot was made (idle_tls: handshaken)

    def __init__(self, source):
        self.source = source
        self.sock = None
        self.was_up = False


KINDS = ("silent", "slow_hello", "idle_tls")


class Flood:
    """The handle of a flood running in a child process."""

    def __init__(self, kind, host, port, sources, count, seconds=60, max_connects=200000):
        assert kind in KINDS, kind
        self.argv = [sys.executable, os.path.abspath(__file__), kind, host, str(port), ",".join(sources),
                     str(count), str(seconds), str(max_connects)]
        self.count = count
        self.connects = self.closed = self.errors = self.ups = 0
        self.seconds_run = 0.0
        self._proc = None

    def start(self, timeout=30):
        """Starts the flood; True once it has made as many connections as it keeps (idle_tls:
        handshaken): where the Core lets newcomers displace them, they need not all be up at
        the same time."""
        self._proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self._proc.stdout], [], [], timeout * TIME_SCALE)
        return bool(ready) and self._proc.stdout.readline().strip() == "up"

    def stop(self):
        """Ends the flood (its connections close with it) and reads its counts."""
        if not self._proc:
            return
        self._proc.stdin.close()  # the child's loop watches its stdin
        out = self._proc.stdout.read()
        self._proc.wait(30)
        for line in out.splitlines():
            if line.startswith("{"):
                for k, v in json.loads(line).items():
                    setattr(self, k, v)
        self._proc = None


class _Loop:
    """The flood itself, in the child: one selector over its connections and its stdin."""

    def __init__(self, kind, host, port, sources, count, seconds, max_connects):
        self.kind, self.host, self.port = kind, host, port
        self.count, self.seconds, self.max_connects = count, seconds, max_connects
        self.slots = [_Slot(sources[i % len(sources)]) for i in range(count)]
        self.connects = 0
        self.closed = 0  # connections the Core ended
        self.errors = 0  # connects refused or reset before they were made
        self.ups = 0  # connections made (idle_tls: handshaken)
        self._sel = selectors.DefaultSelector()
        self._hello = client_hello() if kind == "slow_hello" else b""
        self._ctx = _client_context() if kind == "idle_tls" else None

    def _mark_up(self, s):
        if not s.was_up and s.connected and (self.kind != "idle_tls" or s.shaken):
            s.was_up = True
            self.ups += 1

    # --- the loop ---
    def _open(self, s):
        if self.connects >= self.max_connects:
            return
        self.connects += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((s.source, 0))
            err = sock.connect_ex((self.host, self.port))
        except OSError:
            sock.close()
            self.errors += 1
            return
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            self.errors += 1
            return
        s.sock, s.connected, s.shaken, s.sent, s.tls, s.was_up = sock, False, False, 0, None, False
        self._sel.register(sock, selectors.EVENT_WRITE, s)
        # A device's ClientHello follows its connect at once: where the connect is done
        # already (on loopback it mostly is), it goes now, not after a turn of the loop.
        if err == 0 or select.select([], [sock], [], 0)[1]:
            self._on_connected(s)

    def _drop(self, s):
        if s.sock is None:
            return
        try:
            self._sel.unregister(s.sock)
        except (KeyError, ValueError):
            pass
        s.sock.close()
        s.sock = None

    def _ended(self, s):
        self.closed += 1
        self._drop(s)
        self._open(s)

    def _pump_tls(self, s):
        """Drives the handshake; False when the connection has ended."""
        try:
            s.tls.do_handshake()
            s.shaken = True
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLError, OSError):
            return False
        data = s.out.read()
        if data:
            try:
                s.sock.send(data)
            except OSError:
                return False
        return True

    def _on_connected(self, s):
        if s.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.errors += 1
            self._drop(s)
            self._open(s)
            return
        s.connected = True
        self._sel.modify(s.sock, selectors.EVENT_READ, s)
        if self.kind == "idle_tls":
            s.inc, s.out = ssl.MemoryBIO(), ssl.MemoryBIO()
            s.tls = self._ctx.wrap_bio(s.inc, s.out, server_hostname="vorel-pair")
            if not self._pump_tls(s):
                self._ended(s)
        elif self.kind == "slow_hello":
            self._send_byte(s)

    def _send_byte(self, s):
        if s.sent < len(self._hello):
            try:
                s.sock.send(self._hello[s.sent:s.sent + 1])
                s.sent += 1
            except OSError:
                pass  # the read side sees the end

    def _on_readable(self, s):
        try:
            data = s.sock.recv(65536)
        except (ConnectionError, OSError):
            data = b""
        if not data:
            self._ended(s)
            return
        if self.kind == "idle_tls":
            s.inc.write(data)
            if not s.shaken:
                if not self._pump_tls(s):
                    self._ended(s)
            else:
                try:  # session tickets and the like
                    s.tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLError, OSError):
                    self._ended(s)

    def run(self):
        t0 = time.monotonic()
        end = t0 + self.seconds
        next_byte = t0 + 1.0
        up = False
        self._sel.register(sys.stdin, selectors.EVENT_READ, None)
        for s in self.slots:
            self._open(s)
        stopped = False
        while not stopped:
            now = time.monotonic()
            if now >= end or (self.connects >= self.max_connects and len(self._sel.get_map()) == 1):
                break
            for key, _ in self._sel.select(min(0.05, max(0.0, next_byte - now))):
                s = key.data
                if s is None:  # the caller closed our stdin
                    stopped = True
                    break
                if s.sock is None:
                    continue
                if not s.connected:
                    self._on_connected(s)
                else:
                    self._on_readable(s)
                self._mark_up(s)
            if self.kind == "slow_hello" and time.monotonic() >= next_byte:
                next_byte += 1.0
                for s in self.slots:
                    if s.sock and s.connected:
                        self._send_byte(s)
            if not up and self.ups >= self.count:
                up = True
                print("up", flush=True)
        for s in self.slots:
            self._drop(s)
        print(json.dumps({"connects": self.connects, "closed": self.closed, "errors": self.errors,
                          "ups": self.ups, "seconds_run": time.monotonic() - t0}), flush=True)


def timed_call(ph, verb="library:list", every=0.25, within=20.0, try_timeout=2.0):
    """One verb call on a new TLS connection, tried again every `every` s until it is answered
    or `within` s (times TIME_SCALE) have passed. Returns (seconds to the answer or None,
    tries, the last failed try's status or error, if any failed)."""
    t0 = time.monotonic()
    deadline = t0 + within * TIME_SCALE
    tries, last = 0, None
    while True:
        start = time.monotonic()
        if start >= deadline:
            return None, tries, last
        tries += 1
        ph.close()
        try:
            ph.connect(timeout=min(try_timeout * TIME_SCALE, max(0.01, deadline - start)) / TIME_SCALE)
            st, h, body = ph.call(verb)
            if st == 200 and json.loads(body).get("ok"):
                took = time.monotonic() - t0
                ph.close()  # its place is not the caller's to keep
                return took, tries, last
            last = (st, h.get("retry-after"), body[:80])
        except (OSError, ssl.SSLError, ConnectionError) as e:
            last = repr(e)
        except Exception as e:  # http.client's own errors on a cut stream
            last = repr(e)
        ph.close()
        pause = start + every - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def p90(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(0.9 * len(xs)))] if xs else None


if __name__ == "__main__":
    # kind host port sources(comma-separated) count seconds max_connects
    k, h, p, src, n, secs, most = sys.argv[1:8]
    _Loop(k, h, int(p), src.split(","), int(n), float(secs), int(most)).run()
