"""The Core's HTTP answers through curl: the guard, the verb call route and its
whole refusal table, with exact bodies and headers."""
import json
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, Checker, curl  # noqa: E402

PAGE = "http://vorel-app.localhost"


def main(program):
    c = Checker()
    with Harness(program) as h:
        auth = "Authorization: Bearer " + h.token
        ipc = h.url + "/v1/ipc/"
        env = lambda msg: {"ok": False, "error": msg}  # noqa: E731

        # (what, method, path, headers, body, status, json body or None)
        cases = [
            ("health open", "GET", "/v1/health", [], None, 200,
             {"ok": True, "data": {"name": "vorel-core", "version": "0.0.1", "api": "v1"}}),
            ("health with query", "GET", "/v1/health?x=1", [], None, 200, None),
            ("health trailing slash needs token", "GET", "/v1/health/", [], None, 401,
             env("unauthorized")),
            ("wrong port refused before token", "GET", "/v1/ipc/test:echo",
             [auth, "Host: 127.0.0.1:%d" % (h.port + 1)], None, 403, env("host is not allowed")),
            ("rebinding host refused", "POST", "/v1/ipc/test:echo",
             [auth, "Host: attacker.example:%d" % h.port], "", 403, env("host is not allowed")),
            ("host without port refused", "GET", "/v1/health", ["Host: localhost"], None, 403,
             env("host is not allowed")),
            ("no host on HTTP/1.1", "GET", "/v1/health", ["Host:"], None, 400, env("host header is missing")),
            ("upper-case localhost", "GET", "/v1/health", ["Host: LOCALHOST:%d" % h.port], None,
             200, None),
            ("ipv6 loopback name", "GET", "/v1/health", ["Host: [::1]:%d" % h.port], None, 200,
             None),
            ("foreign origin", "POST", "/v1/ipc/test:echo", [auth, "Origin: http://evil.localhost"],
             "", 403, env("origin is not allowed")),
            ("bad host before good origin", "GET", "/v1/health",
             ["Origin: " + PAGE, "Host: 127.0.0.1:1"], None, 403, env("host is not allowed")),
            ("cross-site without origin", "POST", "/v1/ipc/test:echo",
             [auth, "Sec-Fetch-Site: cross-site"], "", 403,
             env("cross-site request is not allowed")),
            ("same-site is cross", "POST", "/v1/ipc/test:echo", [auth, "Sec-Fetch-Site: same-site"],
             "", 403, env("cross-site request is not allowed")),
            ("padded same-origin passes", "POST", "/v1/ipc/test:echo",
             [auth, "Sec-Fetch-Site:   Same-Origin  "], "", 200, {"ok": True, "data": []}),
            ("allowed origin ignores fetch site", "POST", "/v1/ipc/test:echo",
             [auth, "Origin: " + PAGE + "/", "Sec-Fetch-Site: cross-site"], "", 200,
             {"ok": True, "data": []}),
            ("preflight without request method", "OPTIONS", "/v1/ipc/queue:list",
             ["Origin: " + PAGE], None, 405, env("method not allowed")),
            ("preflight without origin", "OPTIONS", "/v1/ipc/queue:list",
             ["Access-Control-Request-Method: POST"], None, 405, env("method not allowed")),
            ("upper-case scheme, many spaces", "POST", "/v1/ipc/test:echo",
             ["Authorization: BEARER    " + h.token], "", 200, {"ok": True, "data": []}),
            ("other scheme", "POST", "/v1/ipc/test:echo", ["Authorization: Token " + h.token], "",
             401, env("unauthorized")),
            ("scheme alone", "POST", "/v1/ipc/test:echo", ["Authorization: Bearer"], "", 401,
             env("unauthorized")),
            ("scheme and spaces", "POST", "/v1/ipc/test:echo", ["Authorization: Bearer    "], "",
             401, env("unauthorized")),
            ("wrong token", "POST", "/v1/ipc/test:echo", ["Authorization: Bearer " + "a" * 64], "",
             401, env("unauthorized")),
            ("subprotocol token only on events", "POST", "/v1/ipc/test:echo",
             ["Sec-WebSocket-Protocol: vorel.v1, vorel.bearer." + h.token], "", 401,
             env("unauthorized")),
            ("empty body, no content type", "POST", "/v1/ipc/test:echo", [auth], "", 200,
             {"ok": True, "data": []}),
            ("blank body", "POST", "/v1/ipc/test:echo", [auth, "Content-Type: text/plain"],
             " \r\n\t", 200, {"ok": True, "data": []}),
            ("json with charset", "POST", "/v1/ipc/test:echo",
             [auth, "Content-Type: Application/JSON; charset=utf-8"], "[]", 200,
             {"ok": True, "data": []}),
            ("text/plain body", "POST", "/v1/ipc/test:echo", [auth, "Content-Type: text/plain"],
             "[]", 415, env("content-type must be application/json")),
            ("no content type", "POST", "/v1/ipc/test:echo", [auth, "Content-Type:"], "[1]", 415,
             env("content-type must be application/json")),
            ("object body", "POST", "/v1/ipc/test:echo", [auth, "Content-Type: application/json"],
             "{}", 400, env("args must be a JSON array")),
            ("unterminated array", "POST", "/v1/ipc/test:echo",
             [auth, "Content-Type: application/json"], "[1,", 400, env("args are not valid JSON")),
            ("text after the document", "POST", "/v1/ipc/test:echo",
             [auth, "Content-Type: application/json"], "[] x", 400, env("args are not valid JSON")),
            ("sixteen args", "POST", "/v1/ipc/test:echo", [auth, "Content-Type: application/json"],
             json.dumps([None] * 16), 200, {"ok": True, "data": [None] * 16}),
            ("seventeen args", "POST", "/v1/ipc/test:echo",
             [auth, "Content-Type: application/json"], json.dumps([None] * 17), 400,
             env("too many args")),
            # Read, these 4 MB would take over 50 MB; the 280,000 numbers, about 22 MB.
            ("args over the memory bound", "POST", "/v1/ipc/test:sleep",
             [auth, "Content-Type: application/json"], "[0,[" + "[]," * 1300000 + "[]]]", 400,
             env("args take more than 48 MiB of memory when read")),
            ("many args values under the memory bound", "POST", "/v1/ipc/test:sleep",
             [auth, "Content-Type: application/json"], "[0,[" + "0," * 280000 + "0]]", 200,
             {"ok": True, "data": "slept"}),
            ("args keep their order and form", "POST", "/v1/ipc/test:echo",
             [auth, "Content-Type: application/json"], '[{"b":1,"a":2.5},"\\u00e9\\n"]', 200,
             {"ok": True, "data": [{"b": 1, "a": 2.5}, "\u00e9\n"]}),
            ("128-byte channel", "POST", "/v1/ipc/" + "a" * 128, [auth], "", 404,
             env("No handler registered for '%s'" % ("a" * 128))),
            ("129-byte channel", "POST", "/v1/ipc/" + "a" * 129, [auth], "", 400,
             env("channel name is invalid")),
            ("escaped space", "POST", "/v1/ipc/a%20b", [auth], "", 400,
             env("channel name is invalid")),
            ("escaped colon decodes", "POST", "/v1/ipc/test%3Aecho", [auth], "", 200,
             {"ok": True, "data": []}),
            ("further segment", "POST", "/v1/ipc/test:echo/more", [auth], "", 404,
             env("not found")),
            ("unknown verb", "POST", "/v1/ipc/nope:x", [auth], "", 404,
             env("No handler registered for 'nope:x'")),
            ("verb failure is 200", "POST", "/v1/ipc/test:fail", [auth], "", 200,
             env("it failed")),
            ("throwing verb", "POST", "/v1/ipc/test:throw", [auth], "", 200,
             env("handler for 'test:throw' did not complete")),
            ("still serving", "GET", "/v1/health", [], None, 200, None),
            ("fallback with token", "GET", "/nowhere", [auth], None, 404, env("not found")),
            ("fallback without token", "GET", "/nowhere", [], None, 401, env("unauthorized")),
            ("GET on the verb route", "GET", "/v1/ipc/test:echo", [auth], None, 405, None),
            ("POST on health", "POST", "/v1/health", [], "", 405, None),
        ]
        for what, method, path, headers, body, status, want in cases:
            r = curl(h.url + path, method, headers, body)
            c.eq(what + " status", r.status, status)
            c.eq(what + " cache-control", r.header("cache-control"), "no-store")
            c.eq(what + " content-type", r.header("content-type"), "application/json")
            if want is not None:
                c.eq(what + " body", r.json(), want)
            if status == 401:
                c.eq(what + " www-authenticate", r.header("www-authenticate"), "Bearer")
            if status == 403:
                c.eq(what + " no CORS on a refused origin", r.header("access-control-allow-origin"),
                     None)

        # The envelope's exact text: compact, members in order.
        r = curl(h.url + "/v1/health")
        c.eq("health text", r.body, '{"ok":true,"data":{"name":"vorel-core","version":"0.0.1","api":"v1"}}')
        r = curl(ipc + "test:fail", "POST", [auth], "")
        c.eq("failure text", r.body, '{"ok":false,"error":"it failed"}')

        # CORS headers for the page.
        r = curl(ipc + "test:echo", "POST", ["Origin: " + PAGE], "")
        c.eq("401 to the page carries its origin", r.header("access-control-allow-origin"), PAGE)
        c.eq("401 vary", r.header("vary"), "Origin")
        r = curl(ipc + "test:context", "POST", [auth, "Origin: " + PAGE], "")
        c.eq("page call status", r.status, 200)
        c.eq("page call allow-origin", r.header("access-control-allow-origin"), PAGE)
        c.eq("call context origin", r.json()["data"], {"channel": "test:context", "origin": PAGE})
        r = curl(ipc + "test:echo", "POST", [auth], "")
        c.eq("no origin, no CORS", r.header("access-control-allow-origin"), None)
        r = curl(ipc + "queue:list", "OPTIONS",
                 ["Origin: " + PAGE, "Access-Control-Request-Method: POST"])
        c.eq("preflight status", r.status, 204)
        c.eq("preflight allow-origin", r.header("access-control-allow-origin"), PAGE)
        c.eq("preflight vary", r.header("vary"), "Origin")
        c.eq("preflight methods", r.header("access-control-allow-methods"), "GET, POST")
        c.eq("preflight headers", r.header("access-control-allow-headers"),
             "authorization, content-type")
        c.eq("preflight max-age", r.header("access-control-max-age"), "600")
        c.eq("preflight has no cache-control", r.header("cache-control"), None)
        c.eq("preflight body", r.body, "")
        r = curl(ipc + "queue:list", "OPTIONS", ["Origin: " + PAGE])
        c.eq("bad preflight has no CORS", r.header("access-control-allow-origin"), None)
        r = curl(ipc + "test:echo", "POST", [auth, b"Origin: http://vorel-app.localhost\xc3\xa9".decode("latin-1")], "")
        c.eq("non-ASCII origin refused", (r.status, r.json()), (403, env("origin is not allowed")))

        # Events upgrade refusals (plain text, after the guard).
        ws_ok = ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        upgrade_cases = [
            ("HEAD on events", "HEAD", ws_ok, 405, None),
            ("keep-alive only", "GET", ["Connection: keep-alive"] + ws_ok[1:], 400,
             "Connection header did not include 'upgrade'"),
            ("no upgrade header", "GET", [ws_ok[0], "Upgrade:"] + ws_ok[2:], 400,
             "`Upgrade` header did not include 'websocket'"),
            ("no key", "GET", ws_ok[:3], 400, "`Sec-WebSocket-Key` header missing"),
            ("version 8", "GET", ws_ok[:2] + ["Sec-WebSocket-Version: 8", ws_ok[3]], 400,
             "`Sec-WebSocket-Version` header did not include '13'"),
        ]
        for what, method, headers, status, text in upgrade_cases:
            r = curl(h.url + "/v1/events", method, [auth] + headers)
            c.eq(what + " status", r.status, status)
            c.eq(what + " type", r.header("content-type"), "text/plain; charset=utf-8")
            if text is not None:
                c.eq(what + " text", r.body, text)
        r = curl(h.url + "/v1/events", "GET", ws_ok)
        c.eq("events without token", r.status, 401)
        r = curl(h.url + "/v1/events", "POST", [auth] + ws_ok, "")
        c.eq("POST on events", r.status, 405)

        # An oversized body: curl sends it after "Expect: 100-continue" and gets 413.
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"[" + b"0," * (4 * 1024 * 1024 + 1) + b"0]")
            f.flush()
            r = curl(ipc + "test:echo", "POST", [auth, "Content-Type: application/json"],
                     extra=["--data-binary", "@" + f.name])
            c.eq("oversized status", r.status, 413)
            c.eq("oversized body", r.json(), env("request body is too large"))

        # Refused without reading it: a client that declares 1 GiB and sends
        # only a few bytes gets its 413 at once.
        s = socket.create_connection(("127.0.0.1", h.port), timeout=5)
        s.sendall(("POST /v1/ipc/test:echo HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                   "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n[1,2,"
                   % (h.host, h.token)).encode())
        started = time.monotonic()
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        c.true("1 GiB declared body answered 413 without being read: %r" % data[:40],
               data.startswith(b"HTTP/1.1 413") and time.monotonic() - started < 5)
        s.close()

        # A body within the limit but over 1 MiB is read whole.
        big = json.dumps(["x" * (3 * 1024 * 1024)])
        r = curl(ipc + "test:echo", "POST", [auth, "Content-Type: application/json"], big)
        c.eq("3 MiB call", (r.status, len(r.json()["data"][0])), (200, 3 * 1024 * 1024))

        code, log = h.stop()
        c.eq("exit status", code, 0)
        c.true("warning logged for refused origin",
               '"msg":"refused request: origin is not allowed"' in log)
        c.true("throwing handler logged",
               '"ipc handler did not complete: test verb threw on purpose","channel":"test:throw"'
               in log)
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1])
