#!/usr/bin/env python3
"""Phone stand-in for LAN pairing: reads a pairing link, connects with TLS 1.3,
pins the SHA-256 of the served SubjectPublicKeyInfo to the link's `fp` before
sending a byte, claims with a fresh nonce, checks the SAS, polls, calls verbs,
refreshes, forgets, follows /v1/events and fetches media.

Python standard library only. Fault switches are keyword arguments:
wrong pin (pin=...), TLS 1.2 only (tls12=True), ALPN protocols (alpn=[...]),
an Origin header (headers={...}), a source address (source=...).
"""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import urllib.parse

SAS_TAG = b"vorel-pair/1"

# The sanitizer build's server runs several times slower (its tests set
# VOREL_TEST_TIME_SCALE): the socket deadlines grow with it, read by the
# rule every test reads it by.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from vorel_testkit import TIME_SCALE  # noqa: E402


class PinMismatch(Exception):
    pass


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def parse_link(uri):
    assert uri.startswith("vorel://pair?"), uri
    q = uri[len("vorel://pair?"):]
    out = {}
    for part in q.split("&"):
        k, _, v = part.partition("=")
        out[k] = v
    out["name"] = urllib.parse.unquote(out.get("n", ""))
    out["addrs"] = out["a"].split(",")
    out["port"] = int(out["p"])
    return out


def _der_items(data, pos, end):
    """Yields (tag, start_of_tlv, content_start, content_end) of the DER items in data[pos:end]."""
    while pos < end:
        tag = data[pos]
        ln = data[pos + 1]
        hdr = 2
        if ln & 0x80:
            n = ln & 0x7F
            ln = int.from_bytes(data[pos + 2:pos + 2 + n], "big")
            hdr = 2 + n
        yield tag, pos, pos + hdr, pos + hdr + ln
        pos = pos + hdr + ln


def spki_of(cert_der):
    """The DER of the certificate's SubjectPublicKeyInfo."""
    (_, _, c0, c1), = list(_der_items(cert_der, 0, len(cert_der)))[:1]
    tbs = next(_der_items(cert_der, c0, c1))
    fields = list(_der_items(cert_der, tbs[2], tbs[3]))
    if fields[0][0] == 0xA0:  # explicit version
        fields = fields[1:]
    # serial, signature, issuer, validity, subject, subjectPublicKeyInfo
    _, start, _, end = fields[5]
    return cert_der[start:end]


def fingerprint_of(cert_der):
    return b64url(hashlib.sha256(spki_of(cert_der)).digest())


def sas(core_id, fp, code, nonce, name):
    d = hashlib.sha256(SAS_TAG + core_id.encode() + fp.encode() + code.encode() +
                       nonce.encode() + name.encode()).digest()
    c = int.from_bytes(d[:4], "big") % 1000000
    return "%03d %03d" % (c // 1000, c % 1000)


def tls_connect(host, port, pin, tls12=False, alpn=("http/1.1",), source=None, timeout=10):
    """A TLS socket whose peer key matched `pin`; raises PinMismatch (nothing sent) otherwise.
    `timeout` (seconds, times TIME_SCALE) bounds each operation on it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection((host, port), timeout=timeout * TIME_SCALE,
                                   source_address=(source, 0) if source else None)
    # As http.client's own connect and phone HTTP stacks do: without it a request's body waits
    # behind its head for the server's delayed ACK (~40 ms).
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(raw, server_hostname="vorel-pair")
    if fingerprint_of(s.getpeercert(binary_form=True)) != pin:
        s.close()
        raise PinMismatch("served key does not match the pinned fingerprint")
    return s


class _SockConn(http.client.HTTPConnection):
    def __init__(self, sock):
        super().__init__("vorel-pair")
        self.sock = sock

    def connect(self):
        pass


class Phone:
    def __init__(self, link, name="Test Phone", platform="android", app_version="1.0.0",
                 source=None, pin=None, host=None):
        self.link = parse_link(link) if isinstance(link, str) else link
        self.host = host or self.link["addrs"][0]
        self.port = self.link["port"]
        self.pin = pin or self.link["fp"]
        self.name = name
        self.platform = platform
        self.app_version = app_version
        self.source = source
        self.conn = None
        self.tokens = None
        self.nonce = None
        self.ticket = None

    # --- transport ---
    def connect(self, **kw):
        s = tls_connect(self.host, self.port, self.pin, source=self.source, **kw)
        self.conn = _SockConn(s)
        return self.conn

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None, keep=True):
        if self.conn is None:
            self.connect()
        h = {}
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h["content-type"] = "application/json"
        h.update(headers or {})
        try:
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
            data = r.read()
        except (http.client.HTTPException, OSError):
            self.close()
            raise
        if r.getheader("connection", "").lower() == "close" or not keep:
            self.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def auth(self):
        return {"authorization": "Bearer " + self.tokens["accessToken"]}

    # --- pairing ---
    def claim(self, code=None, v=1, nonce=None):
        self.nonce = nonce or b64url(os.urandom(16))
        body = {"v": v, "nonce": self.nonce, "code": code or self.link["c"],
                "deviceName": self.name, "platform": self.platform,
                "appVersion": self.app_version}
        st, h, data = self.request("POST", "/v1/pair/claim", body)
        if st == 202:
            self.ticket = json.loads(data)
        return st, h, data

    def sas_matches(self):
        return self.ticket["sas"] == sas(self.link["id"], self.link["fp"], self.link["c"],
                                         self.nonce, self.name)

    def poll(self):
        st, h, data = self.request("GET", "/v1/pair/claim/" + self.ticket["pairingId"],
                                   headers={"x-vorel-nonce": self.nonce})
        if st == 200:
            view = json.loads(data)
            if view.get("status") == "approved":
                self.tokens = view
            return view
        return {"http": st, "body": data.decode()}

    def call(self, channel, args=None, headers=None):
        h = self.auth()
        h.update(headers or {})
        body = json.dumps(args if args is not None else [])
        h.setdefault("content-type", "application/json")
        st, rh, data = self.request("POST", "/v1/ipc/" + channel, body, h)
        return st, rh, data

    def refresh(self):
        body = {"deviceId": self.tokens["deviceId"], "refreshToken": self.tokens["refreshToken"]}
        st, h, data = self.request("POST", "/v1/pair/refresh", body)
        if st == 200:
            t = json.loads(data)
            self.tokens.update(t)
        return st, h, data

    def forget(self):
        return self.request("POST", "/v1/pair/forget", None, self.auth())

    def media(self, track, rng=None):
        h = self.auth()
        if rng:
            h["range"] = rng
        return self.request("GET", "/v1/media/track/" + track, None, h)

    # --- events ---
    def events(self, protocols=("vorel.v1",)):
        s = tls_connect(self.host, self.port, self.pin, source=self.source)
        return EventStream(s, self.tokens["accessToken"], protocols)


class EventStream:
    """A small WebSocket client over the pinned TLS socket (client frames masked)."""

    def __init__(self, sock, token, protocols):
        self.sock = sock
        key = base64.b64encode(os.urandom(16)).decode()
        req = ("GET /v1/events HTTP/1.1\r\nHost: vorel-pair\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
               "Authorization: Bearer %s\r\n" % (key, token))
        if protocols:
            req += "Sec-WebSocket-Protocol: %s\r\n" % ", ".join(protocols)
        sock.sendall((req + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during upgrade")
            head += chunk
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, _, v = line.partition(":")
                self.headers[k.strip().lower()] = v.strip()
        self.buf = b""

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, timeout=10):
        """('text', str) or ('close', code, reason); waits `timeout` seconds times TIME_SCALE."""
        self.sock.settimeout(timeout * TIME_SCALE)
        while True:
            b0, b1 = self._read(2)
            op = b0 & 0x0F
            ln = b1 & 0x7F
            if ln == 126:
                ln = struct.unpack(">H", self._read(2))[0]
            elif ln == 127:
                ln = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(ln)
            if op == 1:
                return ("text", payload.decode())
            if op == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                return ("close", code, payload[2:].decode())
            if op == 9:
                self.send(payload, opcode=10)

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        ln = len(payload)
        hdr = bytes([0x80 | opcode])
        if ln < 126:
            hdr += bytes([0x80 | ln])
        elif ln < 65536:
            hdr += bytes([0x80 | 126]) + struct.pack(">H", ln)
        else:
            hdr += bytes([0x80 | 127]) + struct.pack(">Q", ln)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(hdr + mask + masked)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
