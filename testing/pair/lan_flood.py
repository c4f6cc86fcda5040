"""Other devices on the LAN holding the pairing listener's places, and the
phone's call timed under them; shared by the namespace test and the bench.

A flood keeps `count` connections from its source addresses open and makes
each one again as soon as the Core closes it, as a device that reconnects at
once would. Kinds:
  silent      TCP only, nothing sent
  slow_hello  a TLS 1.3 ClientHello sent a byte a second
  idle_tls    the TLS handshake finished, then nothing sent
Every flood is bounded: it stops after `seconds` or `max_connects` connects,
whichever comes first. Python standard library only; one thread per flood.
"""

import errno
import json
import os
import selectors
import socket
import ssl
import sys
import threading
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

    def __init__(self, source):
        self.source = source
        self.sock = None
        self.was_up = False  # connected (idle_tls: handshaken) once


class Flood:
    KINDS = ("silent", "slow_hello", "idle_tls")

    def __init__(self, kind, host, port, sources, count, seconds=60, max_connects=200000):
        assert kind in self.KINDS, kind
        self.kind, self.host, self.port = kind, host, port
        self.count, self.seconds, self.max_connects = count, seconds, max_connects
        self.slots = [_Slot(sources[i % len(sources)]) for i in range(count)]
        self.connects = 0
        self.closed = 0  # connections the Core ended
        self.errors = 0  # connects refused or reset before they were made
        self._stop = threading.Event()
        self._up = threading.Event()
        self._sel = selectors.DefaultSelector()
        self._hello = client_hello() if kind == "slow_hello" else b""
        self._ctx = _client_context() if kind == "idle_tls" else None
        self._thread = None
        self.up_after = None

    def start(self, timeout=30):
        """Starts the flood; True once every connection has been made (idle_tls: handshaken)
        at least once: where the Core lets newcomers displace them, they are never all up at
        the same time."""
        self._t0 = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self._up.wait(timeout * TIME_SCALE)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(30)
        for s in self.slots:
            self._drop(s)

    def held(self):
        return sum(1 for s in self.slots if s.sock and s.connected and (self.kind != "idle_tls" or s.shaken))

    def _mark_up(self, s):
        if s.connected and (self.kind != "idle_tls" or s.shaken):
            s.was_up = True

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
        s.sock, s.connected, s.shaken, s.sent, s.tls = sock, False, False, 0, None
        self._sel.register(sock, selectors.EVENT_WRITE, s)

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

    def _run(self):
        end = self._t0 + self.seconds
        next_byte = time.monotonic() + 1.0
        for s in self.slots:
            self._open(s)
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= end or (self.connects >= self.max_connects and not self._sel.get_map()):
                break
            for key, _ in self._sel.select(min(0.05, max(0.0, next_byte - now))):
                s = key.data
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
            if not self._up.is_set() and all(s.was_up for s in self.slots):
                self.up_after = time.monotonic() - self._t0
                self._up.set()
        for s in self.slots:
            self._drop(s)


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
