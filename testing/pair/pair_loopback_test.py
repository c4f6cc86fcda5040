#!/usr/bin/env python3
"""LAN pairing on loopback (test server with loopback peers admitted) against
the phone stand-in, curl and openssl.

Usage: pair_loopback_test.py <vorel_pair_lan_test_server>
"""

import base64
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins", "phone"))
import phone  # noqa: E402

SERVER = sys.argv[1]
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


class Server:
    def __init__(self, data, media, *opts):
        self.proc = subprocess.Popen([SERVER, data, media] + list(opts), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        hello = json.loads(self.proc.stdout.readline())
        self.port, self.fp = hello["port"], hello["fp"]
        self.data = data

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def open_link(self):
        return self.cmd("open")["data"]["uri"]

    def stop(self):
        r = self.cmd("stop")
        self.proc.wait(timeout=20)
        return r


def pair_phone(srv, name="Phone", source=None):
    ph = phone.Phone(srv.open_link(), name=name, host="127.0.0.1", source=source)
    st, _, body = ph.claim()
    assert st == 202, (st, body)
    d = srv.cmd("decide %s 1" % ph.ticket["pairingId"])
    assert d["ok"], d
    view = ph.poll()
    assert view["status"] == "approved", view
    return ph


def curl(srv, path, *args, pin=None, data=None, headers=()):
    pin = pin or base64.b64encode(base64.urlsafe_b64decode(srv.fp + "=")).decode()
    cmd = ["curl", "-s", "-k", "--pinnedpubkey", "sha256//" + pin, "-D", "-", "-o", "-",
           "https://127.0.0.1:%d%s" % (srv.port, path)] + list(args)
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", data]
    p = subprocess.run(cmd, capture_output=True, timeout=30)
    out = p.stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP") else None
    hdrs = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return p.returncode, status, hdrs, body


def main():
    work = tempfile.mkdtemp(prefix="vorel-pair-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    with open(os.path.join(media, "t1000"), "wb") as f:
        f.write(os.urandom(1000))
    with open(os.path.join(media, "empty"), "wb") as f:
        pass
    srv = Server(os.path.join(work, "data"), media, "handshake_ms=1500", "max_conn=64", "max_peer=16")

    # --- pairing end to end ---
    ph = phone.Phone(srv.open_link(), name="Büro phone", host="127.0.0.1")
    st, h, body = ph.claim()
    check("claim 202", st == 202, body)
    check("claim no-store", h.get("cache-control") == "no-store")
    check("sas covers fp, code, nonce, name", ph.sas_matches(), ph.ticket)
    check("poll pending", ph.poll() == {"status": "pending"})
    d = srv.cmd("decide %s 1" % ph.ticket["pairingId"])
    check("decide ok", d.get("ok"), d)
    view = ph.poll()
    check("poll approved", view.get("status") == "approved" and view.get("scopes") == ["phone.v1"], view)
    check("poll again expired", ph.poll() == {"status": "expired"})
    st, h, body = ph.call("library:list", [1, "x"])
    reply = json.loads(body)
    check("allowed verb 200", st == 200 and reply["ok"] and reply["data"]["device"] == ph.tokens["deviceId"], body)
    for verb in ("window:close", "pair:open"):
        st, h, body = ph.call(verb)
        check("%s scope_denied" % verb, st == 403 and json.loads(body) == {"ok": False, "error": "scope_denied"}, body)
    st, _, body = ph.call("a" * 129)
    check("channel too long", st == 400 and b"channel name is invalid" in body, body)
    st, _, body = ph.call("resource:state")
    check("unregistered phone verb 404", st == 404 and json.loads(body)["error"] == "No handler registered for 'resource:state'", body)
    st, _, body = ph.request("POST", "/v1/ipc/library:list", "{}", dict(ph.auth(), **{"content-type": "application/json"}))
    check("args not array", st == 400 and b"args must be a JSON array" in body)
    # 4 MB of empty arrays would take over 50 MB once read.
    st, _, body = ph.request("POST", "/v1/ipc/library:list", "[" + "[]," * 1300000 + "[]]",
                             dict(ph.auth(), **{"content-type": "application/json"}))
    check("args over the memory bound", st == 400 and json.loads(body) == {
        "ok": False, "error": "args take more than 48 MiB of memory when read"}, body[:200])
    st, _, body = ph.request("POST", "/v1/ipc/library:list", "[]", dict(ph.auth(), **{"content-type": "text/plain"}))
    check("args 415", st == 415)
    st, _, body = ph.request("POST", "/v1/ipc/library:list", "  ", ph.auth())
    check("blank body no args", st == 200 and json.loads(body)["data"]["args"] == [], body)

    # --- pinning ---
    bad = phone.Phone(ph.link, host="127.0.0.1", pin="A" * 43)
    try:
        bad.connect()
        check("wrong pin refused", False)
    except phone.PinMismatch:
        pass
    for kw in ({"tls12": True}, {"alpn": ("h2",)}):
        try:
            phone.tls_connect("127.0.0.1", srv.port, srv.fp, **kw)
            check("handshake refused %s" % kw, False)
        except (ssl_errors()):
            pass
    rc, status, _, _ = curl(srv, "/v1/events", pin=base64.b64encode(b"\0" * 32).decode())
    check("curl wrong pin exit 90", rc == 90, rc)

    # --- error table through curl (no session open) ---
    srv.cmd("close")
    tok = "Authorization: Bearer " + ph.tokens["accessToken"]
    cases = [
        ("/v1/ipc/library:list", ["-X", "POST"], None, (), 401, {"ok": False, "error": "unauthorized"}),
        ("/v1/ipc/library:list", ["-X", "POST"], None, ("Authorization: Bearer " + "0" * 64,), 401, {"ok": False, "error": "token_expired"}),
        ("/v1/nothing", [], None, (tok,), 404, {"ok": False, "error": "not found"}),
        ("/v1/nothing", [], None, (), 401, {"ok": False, "error": "unauthorized"}),
        ("/v1/pair/claim", ["-X", "POST"], "{}", ("Origin: http://x",), 403, {"ok": False, "error": "browser requests are not allowed"}),
        ("/v1/pair/claim", [], None, (), 405, None),
        ("/v1/pair/claim", ["-X", "POST"], "{}", ("Content-Type: application/json",), 401, {"ok": False, "error": "unauthorized"}),
        ("/v1/pair/refresh", ["-X", "POST"], "{}", ("Content-Type: text/plain",), 415, {"ok": False, "error": "content-type must be application/json"}),
        ("/v1/pair/refresh", ["-X", "POST"], "x" * 4097, ("Content-Type: application/json",), 413, {"ok": False, "error": "request body is too large"}),
        ("/v1/pair/refresh", ["-X", "POST"], '{"deviceId":"x","refreshToken":"y"}', ("Content-Type: application/json",), 403, {"ok": False, "error": "device_revoked"}),
        ("/v1/pair/refresh", ["-X", "POST"], '{"deviceId":"x"}', ("Content-Type: application/json",), 400, {"ok": False, "error": "invalid pairing request: body"}),
        ("/v1/pair/claim/abc", [], None, ("x-vorel-nonce: n",), 401, {"ok": False, "error": "unauthorized"}),
        ("/v1/media/track/.x", [], None, (tok,), 400, {"ok": False, "error": "track id is invalid"}),
        ("/v1/media/track/none", [], None, (tok,), 404, {"ok": False, "error": "no such track"}),
        ("/v1/pair/refresh", ["-X", "POST"], "{}", ("Content-Type: application/json", "Transfer-Encoding: gzip"), 501, {"ok": False, "error": "transfer coding is not supported"}),
    ]
    for path, args, data, hdrs, want, body in cases:
        rc, status, hh, b = curl(srv, path, *args, data=data, headers=hdrs)
        ok = status == want and hh.get("cache-control") == "no-store"
        if body is not None:
            ok = ok and json.loads(b) == body
        if want == 401:
            ok = ok and hh.get("www-authenticate") == "Bearer"
        if want == 405:
            ok = ok and "allow" in hh and b == b""
        check("curl %s %s -> %d" % (path, hdrs, want), ok, (status, hh, b))
    # A client that waits for 100 Continue is told to send its body (without it curl waits a
    # second and sends anyway, and the dump starts with the final answer).
    rc, status, hh, b = curl(srv, "/v1/pair/refresh", "-X", "POST", data='{"deviceId":"x","refreshToken":"y"}',
                             headers=("Content-Type: application/json", "Expect: 100-continue"))
    check("100-continue before the body", status == 100 and b.endswith(b'{"ok":false,"error":"device_revoked"}'), (status, b))
    # 429: the sixth claim from one address within a minute.
    link = srv.open_link()
    statuses = []
    for i in range(6):
        p2 = phone.Phone(link, host="127.0.0.1", source="127.0.0.9")
        st, _, body = p2.claim(code=phone.b64url(os.urandom(16)))
        statuses.append(st)
        p2.close()
    check("claims limited per address", statuses == [403] * 5 + [429], statuses)

    # --- idempotency ---
    key = str(uuid.uuid4())
    before = srv.cmd("count queue:enqueue")["count"]
    s = phone.tls_connect("127.0.0.1", srv.port, srv.fp)
    body = b'["a"]'
    req = ("POST /v1/ipc/queue:enqueue HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
           "Content-Type: application/json\r\nIdempotency-Key: %s\r\nContent-Length: %d\r\n\r\n"
           % (ph.tokens["accessToken"], key, len(body))).encode() + body
    s.sendall(req)
    s.close()  # the answer is lost
    results = []

    def retry():
        p3 = phone.Phone(ph.link, host="127.0.0.1")
        p3.tokens = ph.tokens
        results.append(p3.call("queue:enqueue", ["a"], {"idempotency-key": key}))

    threads = [threading.Thread(target=retry) for _ in range(2)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    after = srv.cmd("count queue:enqueue")["count"]
    check("lost answer retried runs once", after - before == 1, (before, after))
    check("retries get the same body", len({r[2] for r in results}) == 1 and all(r[0] == 200 for r in results), results)
    check("replayed header", all(r[1].get("idempotency-replayed") == "true" for r in results), [r[1] for r in results])
    st, _, _ = ph.call("queue:enqueue", ["b"], {"idempotency-key": key})
    check("another body runs again", srv.cmd("count queue:enqueue")["count"] - before == 2)
    st, _, body = ph.call("library:list", [], {"idempotency-key": key.upper()})
    check("upper-case key refused", st == 400 and b"idempotency key must be a lower-case UUID" in body)

    # --- media ---
    f = os.path.join(media, "t1000")
    digest = base64.b64encode(hashlib.sha256(open(f, "rb").read()).digest()).decode()
    data = open(f, "rb").read()
    for rng, want, part in [(None, 200, data), ("bytes=0-", 206, data), ("bytes=500-2000", 206, data[500:]),
                            ("bytes=-200", 206, data[800:]), ("bytes=1000-", 416, None),
                            ("bytes=0-1,5-9", 200, data), ("BYTES = 0-9", 206, data[:10])]:
        st, hh, b = ph.media("t1000", rng)
        ok = st == want and hh.get("cache-control") == "no-store"
        if part is not None:
            ok = ok and b == part and hh.get("repr-digest") == "sha-256=:%s:" % digest
        else:
            ok = ok and hh.get("content-range") == "bytes */1000"
        check("media %s -> %d" % (rng, want), ok, (st, hh))
    st, hh, b = ph.media("empty")
    check("empty file 200", st == 200 and b == b"" and hh.get("content-length") == "0")
    rc, status, hh, b = curl(srv, "/v1/media/track/t1000", "-r", "10-19", headers=(tok,))
    check("curl -r", status == 206 and b == data[10:20])
    # What is not a file is no track, at once: a pipe must not hold the
    # server's pool waiting for a writer.
    os.mkfifo(os.path.join(media, "pipe"))
    os.symlink("/dev/zero", os.path.join(media, "zero"))
    for name in ("pipe", "zero"):
        try:
            st, hh, b = ph.media(name)
        except OSError as e:  # no answer within the socket's time limit
            st, b = repr(e), b""
        check("media of %s -> 404" % name, st == 404 and b and json.loads(b) == {"ok": False, "error": "no such track"},
              (st, b))
    st, hh, b = ph.media("t1000")
    check("media still served after them", st == 200 and b == data, st)
    for name in ("pipe", "zero"):  # the file scan below reads every file of the work folder
        os.remove(os.path.join(media, name))

    # --- events ---
    ev = ph.events()
    check("stream subprotocol", ev.status == 101 and ev.headers.get("sec-websocket-protocol") == "vorel.v1", ev.headers)
    srv.cmd("publish library:list 1")
    srv.cmd("publish pair:claim 1")
    srv.cmd("publish queue:snapshot 1")
    m = ev.recv()
    check("only allowed topics", m[0] == "text" and json.loads(m[1]) == {"channel": "queue:snapshot", "payload": {"i": 0}}, m)
    # 1,030 unread events against a ring of 1,024: the six oldest are lost and said first.
    srv.cmd("publish queue:snapshot 1030")
    frames = [json.loads(ev.recv()[1]) for _ in range(1025)]
    check("core:lagged with missed 6 first", frames[0] == {"channel": "core:lagged", "payload": {"missed": 6}}, frames[0])
    check("then the 1,024 newest in order",
          [f["payload"]["i"] for f in frames[1:]] == list(range(6, 1030)) and
          all(f["channel"] == "queue:snapshot" for f in frames[1:]), frames[1:3])
    ev2 = ph.events(protocols=("other",))
    check("no subprotocol header without vorel.v1", ev2.status == 101 and "sec-websocket-protocol" not in ev2.headers)
    try:
        ev2.send("x" * 70000)
    except OSError:
        pass  # the server may close before the whole message is sent
    try:
        m = ev2.recv()
    except OSError as e:
        m = ("error", str(e))
    check("oversized phone message 1009", m[0] == "close" and m[1] == 1009, m)
    ev2.close()

    # --- revocation ---
    r = srv.cmd("revoke " + ph.tokens["deviceId"])
    check("desktop revoke", r.get("ok"), r)
    m = ev.recv()
    check("stream 4401", m == ("close", 4401, "device_revoked"), m)
    st, hh, body = ph.call("library:list")
    check("revoked token 401", st == 401 and json.loads(body)["error"] == "token_expired" and hh.get("www-authenticate") == "Bearer")
    st, _, body = ph.refresh()
    check("revoked refresh 403", st == 403 and json.loads(body)["error"] == "device_revoked")

    # --- refresh, forget ---
    p4 = pair_phone(srv, "Second")
    old = dict(p4.tokens)
    st, _, body = p4.refresh()
    check("refresh 200", st == 200 and list(json.loads(body)) == ["accessToken", "accessExpiresInSec", "refreshToken"], body)
    check("old access dead", p4.request("POST", "/v1/ipc/library:list", "", {"authorization": "Bearer " + old["accessToken"]})[0] == 401)
    st, _, body = p4.forget()
    check("forget 204", st == 204 and body == b"")
    check("forget again 401", p4.forget()[0] == 401)

    # --- openssl ---
    s = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % srv.port, "-tls1_3",
                        "-alpn", "http/1.1", "-showcerts"], input=b"", capture_output=True, timeout=30)
    out = s.stdout.decode(errors="replace")
    check("s_client ALPN", "ALPN protocol: http/1.1" in out, out[-500:])
    pem = out[out.find("-----BEGIN CERTIFICATE-----"):out.find("-----END CERTIFICATE-----") + 25]
    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(), capture_output=True).stdout
    check("serves cert.der", der == open(os.path.join(srv.data, "pairing", "cert.der"), "rb").read())
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-text"], input=der, capture_output=True).stdout.decode()
    check("x509 v3, CN, SAN, ecdsa", "Version: 3" in text and "Subject: CN = vorel-pair" in text and
          "Issuer: CN = vorel-pair" in text and "DNS:vorel-pair" in text and "ecdsa-with-SHA256" in text, text)
    check("x509 only SAN extension", text.count("X509v3") == 2, text)  # header + SAN
    spki = subprocess.run("openssl x509 -inform DER -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | basenc --base64url",
                          shell=True, input=der, capture_output=True).stdout.decode().strip().rstrip("=")
    check("openssl fingerprint equals fp", spki == srv.fp, (spki, srv.fp))
    for flag in (["-tls1_2"], ["-tls1_3", "-alpn", "h2"]):
        s = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % srv.port] + flag,
                           input=b"", capture_output=True, timeout=30)
        check("s_client %s fails" % flag, s.returncode != 0)

    # --- exposure ---
    # 16 silent connections hold an address's places; a phone from the same address gets in,
    # and the oldest silent one gives way to it.
    socks = [socket.create_connection(("127.0.0.1", srv.port), source_address=("127.0.0.3", 0)) for _ in range(16)]
    for s in socks:
        s.settimeout(5)
    p17 = phone.Phone(ph.link, host="127.0.0.1", source="127.0.0.3")
    st, _, _ = p17.request("GET", "/v1/nothing")
    check("17th from one address answered", st == 401, st)
    check("the address's oldest silent connection gave way", socks[0].recv(1) == b"")
    p17.close()
    t0 = time.time()
    check("stalled handshake closed", socks[1].recv(1) == b"" and time.time() - t0 < 4.5)
    for s in socks:
        s.close()

    # --- stop with a slow verb running ---
    ph5 = pair_phone(srv, "Slow")
    res = []
    t = threading.Thread(target=lambda: res.append(_safe(lambda: ph5.call("text-assist:generate"))))
    t.start()
    time.sleep(0.3)
    r = srv.stop()
    t.join(timeout=10)
    # The slow verb runs 5 s; a stop bounded by the 500 ms grace ends long before it (the margin is
    # for loaded machines).
    check("stop within the grace", r["stopMs"] < 3000, r)

    # --- no secret in files ---
    secrets = [ph.tokens["accessToken"], ph.tokens["refreshToken"], ph.nonce, ph.link["c"]]
    for root, _, files in os.walk(work):
        for fn in files:
            content = open(os.path.join(root, fn), "rb").read()
            for sec in secrets:
                check("no secret in %s" % fn, sec.encode() not in content)


def closed_by_server(sock):
    """True when the server ends the connection; False when it stays open for the guard's 8 s."""
    sock.settimeout(8)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except (ConnectionError, OSError):
        return True  # a reset or a TLS end without close_notify


def sockets_without_cloexec(pid):
    """The process's sockets that a child it starts would inherit."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if not flags & 0o2000000:
            found.append(int(fd))
    return found


def limits(work, media):
    """The header limit (a short test value) and the 64-connection cap, on a second server."""
    srv = Server(os.path.join(work, "data-limits"), media, "header_ms=700")
    # No request head after the handshake.
    s = phone.tls_connect("127.0.0.1", srv.port, srv.fp)
    check("no request head: closed at the header limit", closed_by_server(s))
    s.close()
    # A head that never ends.
    s = phone.tls_connect("127.0.0.1", srv.port, srv.fp)
    s.sendall(b"GET /v1/events HTTP/1.1\r\nHost: vorel-pair\r\n")
    check("unfinished head: closed at the header limit", closed_by_server(s))
    s.close()
    # A kept-alive connection waiting for its next request.
    s = phone.tls_connect("127.0.0.1", srv.port, srv.fp)
    c = phone._SockConn(s)
    c.request("GET", "/v1/nothing")
    r = c.getresponse()
    r.read()
    check("answer kept alive", r.status == 401 and r.getheader("connection", "").lower() != "close")
    # The web engine beside the Core starts its processes with the
    # descriptors it finds open: the listener and the kept connection must
    # both be close-on-exec.
    inherited = sockets_without_cloexec(srv.proc.pid)
    check("listener and connection are close-on-exec", inherited == [], inherited)
    check("idle kept-alive connection closed at the header limit", closed_by_server(s))
    s.close()

    # 64 places: 4 addresses x 16 connections, no handshake (the 10 s limit would hold them); a
    # phone from a fifth address gets in, and the oldest gives way to it.
    held = [socket.create_connection(("127.0.0.1", srv.port), source_address=("127.0.%d.9" % (50 + i // 16), 0))
            for i in range(64)]
    p65 = phone.Phone(srv.open_link(), host="127.0.0.1", source="127.0.60.9")
    st, _, _ = p65.request("GET", "/v1/nothing")
    check("65th connection answered", st == 401, st)
    gone = select.select(held, [], [], 8 * phone.TIME_SCALE)[0]
    check("one of the 64 gave way", gone and closed_by_server(gone[0]))
    p65.close()
    for s in held:
        s.close()
    srv.stop()


def ssl_errors():
    import ssl
    return (ssl.SSLError, ConnectionError, OSError)


def _safe(f):
    try:
        return f()
    except Exception as e:  # the connection closes at stop
        return e


if __name__ == "__main__":
    main()
    w = tempfile.mkdtemp(prefix="vorel-pair-limits-")
    os.makedirs(os.path.join(w, "media"))
    limits(w, os.path.join(w, "media"))
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")
