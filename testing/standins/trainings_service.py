#!/usr/bin/python3
"""A stand-in for the maker's community trainings service, for tests.
Python 3 standard library only; serves plain HTTP on loopback.

Command line:
  --port N          port to bind (0, the default, picks one); the bound port
                    is printed as the first line of stdout
  --host H          address to bind (default 127.0.0.1)
  --port-file P     also writes the bound port to P (atomically) once listening
  --base-path B     the path the program's trainings base ends in (default
                    /v1/trainings); routes are matched below it
  --record P        appends one JSON line per request: method, path (with the
                    query), headers in the order received, body (text, or
                    bodyBytes and bodySha256 when it is not UTF-8 or larger
                    than 64 KiB), and the answer's status
  --reserve-status N --reserve-body TEXT
                    every reserve.php answers N with TEXT verbatim (odd
                    answers: a 47-unit token, version 2.5, "3", not JSON ...)
  --fault ROUTE=NAME  (repeatable) a fault on one route from the start

Routes (below the base path), one table, ROUTES, keyed by method and the
path without its query:
  POST reserve.php  {name, categories, installId, appVersion, schemaVersion}
                    -> 200 {ok, trainingId, version, claimToken}; a name held
                    by another install -> 409 {ok: false, error}; the same
                    install reserving its name again gets the next version.
                    A malformed request -> 400 {ok: false, error}.

Test controls (outside the base path):
  GET  /debug/requests   the recorded requests as a JSON array
  GET  /debug/state      the reservations: {trainingId: {name, installId,
                         version, claimToken, categories}}
  POST /debug/answers    {"route": "reserve.php", "answers": [{"status": N,
                         "body": "text"}, ...]}: the next requests of that
                         route get these answers, in order, then the route
                         acts normally again
  POST /debug/faults     {"route": "reserve.php", "faults": ["hang"]}
                         replaces the faults of that route ([] clears them)
  GET  /debug/hanging    how many requests the hang fault holds right now

Faults: hang (never answer; the connection stays open until the client
closes it), redirect (302 to /elsewhere), delay:MS, close (close the
connection without an answer), status:N (answer N with {"ok": false}).

To add a route: write a function (req) -> Answer and put it in ROUTES; the
shared state (STATE, under STATE.lock) holds what the routes remember.
"""
import argparse
import hashlib
import json
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NAME_TAKEN = "This name is already taken."
RECORD_TEXT_LIMIT = 64 * 1024


class Answer:
    """What a route answers: a status, a body (bytes, text or a JSON value) and
    extra headers in order."""

    def __init__(self, status=200, body=b"", headers=None):
        self.status = status
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = headers or []


class Request:
    """One request as a route sees it."""

    def __init__(self, method, route, query, headers, body):
        self.method = method
        self.route = route          # path below the base, without the query
        self.query = query          # {name: [values]} from parse_qs
        self.headers = headers      # [(name, value)] in the order received
        self.body = body            # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        """The body as JSON, or None when it is not JSON."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None


class State:
    """What the service remembers, shared by every route."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reservations = {}   # trainingId -> {name, installId, version, claimToken, categories}
        self.names = {}          # name -> (installId, latest version)
        self.records = []
        self.scripted = {}       # route -> [Answer] still to give
        self.faults = {}         # route -> [fault names]
        self.hanging = 0


STATE = State()
ARGS = None


def bad_request(text):
    return Answer(400, {"ok": False, "error": text})


def route_reserve(req):
    doc = req.json()
    if not isinstance(doc, dict):
        return bad_request("the request is not a JSON object")
    expected = ["name", "categories", "installId", "appVersion", "schemaVersion"]
    if list(doc.keys()) != expected:
        return bad_request("the request keys are not " + ", ".join(expected))
    name, categories = doc["name"], doc["categories"]
    if not isinstance(name, str) or not name:
        return bad_request("name is invalid")
    if not isinstance(categories, list) or not all(isinstance(c, str) for c in categories):
        return bad_request("categories is invalid")
    if not isinstance(doc["installId"], str) or not isinstance(doc["appVersion"], str):
        return bad_request("installId or appVersion is invalid")
    if doc["schemaVersion"] != 1 or isinstance(doc["schemaVersion"], bool):
        return bad_request("schemaVersion is not supported")
    with STATE.lock:
        held = STATE.names.get(name)
        if held and held[0] != doc["installId"]:
            return Answer(409, {"ok": False, "error": NAME_TAKEN})
        version = held[1] + 1 if held else 1
        training_id = "tr-" + secrets.token_hex(8)
        token = secrets.token_urlsafe(36)   # 48 characters
        STATE.names[name] = (doc["installId"], version)
        STATE.reservations[training_id] = {
            "name": name, "installId": doc["installId"], "version": version,
            "claimToken": token, "categories": categories}
    return Answer(200, {"ok": True, "trainingId": training_id, "version": version,
                        "claimToken": token})


# (method, route) -> function(Request) -> Answer
ROUTES = {
    ("POST", "reserve.php"): route_reserve,
}


def fixed_answer(route):
    """The answer given by the command line for every request of a route."""
    if route == "reserve.php" and ARGS.reserve_status is not None:
        return Answer(ARGS.reserve_status, ARGS.reserve_body or "")
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this a kept-alive
        # client's delayed acknowledgement holds the body back.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, answer):
        self.send_response(answer.status)
        for k, v in answer.headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer.body)))
        if not any(k.lower() == "content-type" for k, _ in answer.headers):
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(answer.body)
        self.wfile.flush()

    def handle_any(self, method):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/debug/"):
            self.send(self.debug(method, url.path, body))
            return
        base = ARGS.base_path.rstrip("/") + "/"
        if not url.path.startswith(base):
            self.send(self.recorded(method, body, Answer(404, {"ok": False, "error": "not found"})))
            return
        route = url.path[len(base):]
        req = Request(method, route, urllib.parse.parse_qs(url.query, keep_blank_values=True),
                      list(self.headers.items()), body)
        with STATE.lock:
            faults = list(STATE.faults.get(route, []))
        for fault in faults:
            if fault == "hang":
                self.record(req.method, body, None)
                self.hang()
                return
            if fault == "close":
                self.record(req.method, body, None)
                self.close_connection = True
                return
            if fault == "redirect":
                self.send(self.recorded(method, body, Answer(302, b"", [("Location", "/elsewhere")])))
                return
            if fault.startswith("delay:"):
                time.sleep(int(fault[6:]) / 1000)
            if fault.startswith("status:"):
                self.send(self.recorded(method, body, Answer(int(fault[7:]), {"ok": False})))
                return
        with STATE.lock:
            queue = STATE.scripted.get(route)
            answer = queue.pop(0) if queue else None
        if answer is None:
            answer = fixed_answer(route)
        if answer is None:
            fn = ROUTES.get((method, route))
            answer = fn(req) if fn else Answer(404, {"ok": False, "error": "not found"})
        self.send(self.recorded(method, body, answer))

    def hang(self):
        with STATE.lock:
            STATE.hanging += 1
        try:
            # Wait until the client gives up; the read answers b"" once it closes.
            self.connection.settimeout(None)
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with STATE.lock:
                STATE.hanging -= 1
            self.close_connection = True

    def recorded(self, method, body, answer):
        self.record(method, body, answer.status)
        return answer

    def record(self, method, body, status):
        line = {"method": method, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()]}
        text = None
        if len(body) <= RECORD_TEXT_LIMIT:
            try:
                text = body.decode("utf-8")
            except UnicodeDecodeError:
                text = None
        if text is not None:
            line["body"] = text
        else:
            line["bodyBytes"] = len(body)
            line["bodySha256"] = hashlib.sha256(body).hexdigest()
        line["status"] = status
        with STATE.lock:
            STATE.records.append(line)
            if ARGS.record:
                with open(ARGS.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(line) + "\n")

    def debug(self, method, path, body):
        try:
            doc = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            return Answer(400, {"error": "not JSON"})
        with STATE.lock:
            if method == "GET" and path == "/debug/requests":
                return Answer(200, list(STATE.records))
            if method == "GET" and path == "/debug/state":
                return Answer(200, dict(STATE.reservations))
            if method == "GET" and path == "/debug/hanging":
                return Answer(200, {"hanging": STATE.hanging})
            if method == "POST" and path == "/debug/answers" and isinstance(doc, dict):
                STATE.scripted.setdefault(doc["route"], []).extend(
                    Answer(a.get("status", 200), a.get("body", "")) for a in doc["answers"])
                return Answer(200, {"ok": True})
            if method == "POST" and path == "/debug/faults" and isinstance(doc, dict):
                STATE.faults[doc["route"]] = list(doc["faults"])
                return Answer(200, {"ok": True})
        return Answer(404, {"error": "no such control"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port-file")
    p.add_argument("--base-path", default="/v1/trainings")
    p.add_argument("--record")
    p.add_argument("--reserve-status", type=int)
    p.add_argument("--reserve-body")
    p.add_argument("--fault", action="append", default=[])
    ARGS = p.parse_args()
    for f in ARGS.fault:
        route, _, name = f.partition("=")
        STATE.faults.setdefault(route, []).append(name)
    server = Server((ARGS.host, ARGS.port), Handler)
    port = server.server_address[1]
    if ARGS.port_file:
        tmp = ARGS.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, ARGS.port_file)
    print(port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
