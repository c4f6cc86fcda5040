"""The shell's routes through curl: the guard (secret, page token, Origin,
Host), hello and its session, gesture begin and report, and the routes'
absence when no shell secret was given."""
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, Checker, curl  # noqa: E402

HELLO = {"shell": "test-shell", "shellVersion": "1.2.3", "platform": "linux",
         "webview": "webkitgtk-2.44", "gestures": ["pick-folder", "reveal"]}


def coded(msg, code):
    return {"ok": False, "error": msg, "code": code}


def main(program):
    c = Checker()
    with Harness(program) as h:
        secret = "x-vorel-shell: " + h.shell_secret
        url = h.url + "/v1/shell/"

        def post(path, body, headers=(secret,)):
            if not isinstance(body, str):
                body = json.dumps(body)
            return curl(url + path, "POST", list(headers), body)

        def session(sid):
            return (secret, "x-vorel-shell-session: " + sid)

        # The guard, before any session exists.
        guard_cases = [
            ("no secret", [], 401, coded("unauthorized", "unauthorized")),
            ("wrong secret", ["x-vorel-shell: " + "0" * 64], 401,
             coded("unauthorized", "unauthorized")),
            ("page token only", ["Authorization: Bearer " + h.token], 401,
             coded("unauthorized", "unauthorized")),
            ("secret and page token", [secret, "Authorization: Bearer " + h.token], 401,
             coded("unauthorized", "unauthorized")),
            ("secret with an Origin", [secret, "Origin: http://vorel-app.localhost"], 403,
             coded("origin is not allowed", "origin_denied")),
            ("secret with a fetch site", [secret, "Sec-Fetch-Site: none"], 403,
             coded("origin is not allowed", "origin_denied")),
            ("host without port", [secret, "Host: localhost"], 403,
             coded("host is not allowed", "origin_denied")),
            ("no host on HTTP/1.1", [secret, "Host:"], 400, {"ok": False, "error": "host header is missing"}),
        ]
        for what, headers, status, want in guard_cases:
            r = post("hello", HELLO, headers)
            c.eq(what + " status", r.status, status)
            c.eq(what + " body", r.json(), want)
            c.eq(what + " no-store", r.header("cache-control"), "no-store")
            c.eq(what + " no www-authenticate", r.header("www-authenticate"), None)
        r = post("hello", HELLO, [secret, "Host: localhost:%d" % h.port])
        c.eq("localhost with the port passes", r.status, 200)
        r = curl(url + "hello", "GET", [secret])
        c.eq("GET hello", r.status, 405)

        # Hello's refusals leave the session alone.
        hello_cases = [
            ("empty array", "[]", 400, coded("body must be a JSON object", "bad_request")),
            ("empty body", "", 400, coded("body must be a JSON object", "bad_request")),
            ("object then x", json.dumps(HELLO) + "x", 400,
             coded("body must be a JSON object", "bad_request")),
            ("long webview", dict(HELLO, webview="w" * 65), 400,
             coded("shell, shellVersion, platform and webview must be 1-64 printable characters",
                   "bad_request")),
            ("webview with a space", dict(HELLO, webview="a b"), 400,
             coded("shell, shellVersion, platform and webview must be 1-64 printable characters",
                   "bad_request")),
            ("numeric webview", dict(HELLO, webview=2), 400,
             coded("shell, shellVersion, platform and webview must be 1-64 printable characters",
                   "bad_request")),
            ("no gestures", {k: v for k, v in HELLO.items() if k != "gestures"}, 400,
             coded("gestures must be an array", "bad_request")),
        ]
        for what, body, status, want in hello_cases:
            r = post("hello", body)
            c.eq(what + " status", r.status, status)
            c.eq(what + " body", r.json(), want)
        r = post("hello", "{" + " " * (1024 * 1024) + "}")
        c.eq("hello over 1 MiB", r.status, 413)

        r = post("hello", json.dumps(HELLO) + "\n")
        c.eq("hello status", r.status, 200)
        c.eq("hello no-store", r.header("cache-control"), "no-store")
        data = r.json()["data"]
        c.eq("hello answer keys", list(r.json().keys()) + list(data.keys()),
             ["ok", "data", "shellSession", "apiVersion"])
        c.eq("api version", data["apiVersion"], 1)
        sid = data["shellSession"]
        c.true("session id is 22 URL-safe characters: " + sid,
               len(sid) == 22 and all(ch.isalnum() or ch in "-_" for ch in sid))

        # Gesture begin.
        r = post("gesture", {"channel": "storage:choose-location"}, [secret])
        c.eq("begin without session header", (r.status, r.json()),
             (200, coded("no shell session: send hello first", "native_required")))
        r = post("gesture", {"channel": "storage:choose-location"}, session("A" * 22))
        c.eq("begin with another id", r.json(),
             coded("the shell session was replaced", "native_required"))
        begin_cases = [
            ("array body", "[]", 400, coded("body must be a JSON object", "bad_request")),
            ("channel with a space", {"channel": "a b"}, 400,
             coded("channel name is invalid", "bad_request")),
            ("no channel", {}, 400, coded("channel name is invalid", "bad_request")),
            ("17 args", {"channel": "library:reveal", "args": [None] * 17}, 400,
             coded("args must be a JSON array", "bad_request")),
            ("object args", {"channel": "library:reveal", "args": {}}, 400,
             coded("args must be a JSON array", "bad_request")),
            ("not a gesture channel", {"channel": "library:list", "args": None}, 200,
             coded("library:list is not a gesture channel", "bad_request")),
            ("update:install", {"channel": "update:install"}, 200,
             coded("update:install: Core's half of this gesture is not ported yet", "not_ported")),
            ("library not wired", {"channel": "library:reveal", "args": ["t1"]}, 200,
             coded("the library is not wired in this Core", "not_ported")),
        ]
        for what, body, status, want in begin_cases:
            r = post("gesture", body, session(sid))
            c.eq(what + " status", r.status, status)
            c.eq(what + " body", r.json(), want)
            c.eq(what + " no-store", r.header("cache-control"), "no-store")

        r = post("gesture", {"channel": "storage:choose-location"}, session(sid))
        grant = r.json()
        c.eq("grant keys", list(grant.keys()), ["gestureId", "kind", "spec", "expiresInSec"])
        c.eq("grant kind", grant["kind"], "pick-folder")
        c.eq("grant spec", grant["spec"], {"title": "Choose the folder for Vorel data",
                                           "button": "Use this folder", "filters": [],
                                           "mayCreate": True})
        c.eq("grant lifetime", grant["expiresInSec"], 600)
        gid = grant["gestureId"]

        # Report.
        r = post("gesture/" + gid, "[]", session(sid))
        c.eq("report with an array", (r.status, r.json()),
             (400, coded("body must be a JSON object", "bad_request")))
        r = post("gesture/" + "B" * 22, {"outcome": "done"}, session(sid))
        c.eq("report of an unknown ticket", r.json(),
             coded("unknown gesture ticket", "gesture_unknown"))
        r = post("gesture/" + gid, {"outcome": "done", "paths": ["/tmp"]}, session(sid))
        c.eq("report reaches the finishing step", (r.status, r.json()),
             (200, coded("storage:choose-location: Core's half of this gesture is not ported yet",
                         "not_ported")))
        r = post("gesture/" + gid, {"outcome": "done"}, session(sid))
        c.eq("second report", r.json(), coded("gesture ticket already used", "gesture_spent"))

        # A second hello replaces the first session and drops its tickets.
        gid2 = post("gesture", {"channel": "storage:choose-location"}, session(sid)).json()[
            "gestureId"]
        sid2 = post("hello", dict(HELLO, gestures=["reveal"])).json()["data"]["shellSession"]
        r = post("gesture", {"channel": "storage:choose-location"}, session(sid))
        c.eq("old session", (r.status, r.json()),
             (200, coded("the shell session was replaced", "native_required")))
        r = post("gesture/" + gid2, {"outcome": "done"}, session(sid2))
        c.eq("ticket of the old session", r.json(),
             coded("unknown gesture ticket", "gesture_unknown"))
        r = post("gesture", {"channel": "storage:choose-location"}, session(sid2))
        c.eq("kind not offered", r.json(),
             coded("storage:choose-location: the shell cannot perform this gesture",
                   "native_required"))

        # Hellos at once: the session left in the slot is the ledger's current one.
        ids, lock = [], threading.Lock()

        def hello():
            sid_ = post("hello", HELLO).json()["data"]["shellSession"]
            with lock:
                ids.append(sid_)
        threads = [threading.Thread(target=hello) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        outcomes = [post("gesture", {"channel": "storage:choose-location"}, session(i)).json()
                    for i in ids]
        granted = [o for o in outcomes if "gestureId" in o]
        replaced = [o for o in outcomes
                    if o == coded("the shell session was replaced", "native_required")]
        c.eq("one current session after concurrent hellos, and it can issue",
             (len(granted), len(replaced)), (1, len(ids) - 1))

        code, log = h.stop()
        c.eq("exit status", code, 0)
        c.true("a refused shell request is logged with its path",
               '"msg":"refused shell request: no shell secret","path":"/v1/shell/hello"' in log)

    with Harness(program, "--no-shell") as h:
        r = curl(h.url + "/v1/shell/hello", "POST", ["Authorization: Bearer " + h.token], "{}")
        c.eq("no shell secret: routes absent", (r.status, r.json()),
             (404, {"ok": False, "error": "not found"}))
        r = curl(h.url + "/v1/shell/hello", "POST", ["x-vorel-shell: " + "0" * 64], "{}")
        c.eq("no shell secret: the Core guard answers", r.status, 401)
        h.stop()
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1])
