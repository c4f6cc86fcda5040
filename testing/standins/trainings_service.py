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

  POST upload.php?id=&file=&part=&parts=&sha256=
                    one part of a file: x-vorel-claim must be the
                    reservation's claim token, the body's SHA-256 the query's;
                    a part sent again replaces the earlier one. Record lines
                    add route, file, part and outcome (accepted, dropped,
                    refused).
  POST commit.php   {trainingId, claimToken, manifest: {files: [{name, bytes,
                    sha256, parts}]}}: every part present and each assembled
                    file matching -> 200 {ok: true}, the files then served;
                    a part missing -> 409 "missing parts: ..."; the same
                    commit again -> 200.
  GET  status.php?id=  {ok, status}: "pending" for --live-after checks after
                    the commit, then "live" (or --final-status, --reason).

Outside the base path:
  GET  /dist/trainings/<id>/v<version>/<name>  a committed file
  GET  /raw?size=N&declare=T  N deterministic bytes with Content-Length T
                    (none when T is empty)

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

    def __init__(self, status=200, body=b"", headers=None, note=None):
        self.status = status
        self.note = note or {}    # extra members of the request's record line
        self.drop = False
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = headers or []

    @staticmethod
    def dropped(note):
        """The connection is closed without an answer."""
        a = Answer(0, b"", None, note)
        a.drop = True
        return a


class Request:
    """One request as a route sees it."""

    def __init__(self, method, route, query, headers, body):
        self.method = method
        self.route = route          # path below the base, without the query
        self.query = query          # {name: [values]} from parse_qs
        self.headers = headers      # [(name, value)] in the order received
        self.body = body            # bytes (empty until a streamed route reads it)
        self.handler = None         # the connection, for routes that read their own body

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
        self.parts = {}          # trainingId -> {file: {part: bytes}}
        self.part_counts = {}    # trainingId -> {file: parts}
        self.part_attempts = {}  # "file:part" -> attempts seen
        self.committed = {}      # trainingId -> manifest of the accepted commit
        self.status_checks = {}  # trainingId -> status requests since the commit
        self.lost_parts = False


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


# --- upload routes (publishing a training) ---

def part_key(file_name, part):
    return "%s:%s" % (file_name, part)


def claim_refusal(req, training_id):
    """None when the request carries the reservation's claim token."""
    with STATE.lock:
        held = STATE.reservations.get(training_id)
    if held is None:
        return Answer(404, {"ok": False, "error": "unknown training"})
    if req.header("x-vorel-claim") != held["claimToken"]:
        return Answer(403, {"ok": False, "error": "claim token does not match"})
    return None


def read_part_body(req, length, key):
    """Reads the part's body as the switches say; None when the connection was
    dropped or the client went away."""
    handler = req.handler
    with STATE.lock:
        attempts = STATE.part_attempts.get(key, 0)
        STATE.part_attempts[key] = attempts + 1
    if key in ARGS.drop_part and attempts == 0:
        handler.rfile.read(length // 2)
        return None
    if key in ARGS.stall_part:
        # Stop reading: the client's bytes stay where they are until it
        # gives up (or two minutes pass).
        handler.rfile.read(min(length, 64 * 1024))
        time.sleep(120)
        return None
    if not ARGS.read_kbps:
        return handler.rfile.read(length)
    # A slow reader: small receive buffer, fixed pace.
    chunk = 16 * 1024
    pace = chunk / (ARGS.read_kbps * 1024.0)
    out = bytearray()
    while len(out) < length:
        data = handler.rfile.read(min(chunk, length - len(out)))
        if not data:
            return None
        out += data
        time.sleep(pace)
    return bytes(out)


def upload_answer(req):
    q = {k: v[0] for k, v in req.query.items()}
    training_id, file_name = q.get("id", ""), q.get("file", "")
    length = int(req.header("Content-Length") or 0)
    refusal = claim_refusal(req, training_id)
    if refusal is not None:
        req.handler.rfile.read(length)
        refusal.note = {"route": "upload.php", "file": file_name, "part": q.get("part"), "outcome": "refused"}
        return refusal
    key = part_key(file_name, q.get("part"))
    body = read_part_body(req, length, key)
    note = {"route": "upload.php", "file": file_name, "part": q.get("part")}
    if body is None:
        return Answer.dropped(dict(note, outcome="dropped"))
    req.body = body
    if ARGS.part_delay_ms:
        time.sleep(ARGS.part_delay_ms / 1000)
    if ARGS.html_status:
        return Answer(ARGS.html_status, "<html><body>Bad gateway</body></html>",
                      [("Content-Type", "text/html")], dict(note, outcome="refused"))
    try:
        part, parts = int(q.get("part", "")), int(q.get("parts", ""))
    except ValueError:
        return Answer(400, {"ok": False, "error": "part is invalid"}, None, dict(note, outcome="refused"))
    if hashlib.sha256(body).hexdigest() != q.get("sha256"):
        return Answer(400, {"ok": False, "error": "part digest does not match"}, None,
                      dict(note, outcome="refused"))
    with STATE.lock:
        STATE.parts.setdefault(training_id, {}).setdefault(file_name, {})[part] = body
        STATE.part_counts.setdefault(training_id, {})[file_name] = parts
    return Answer(200, {"ok": True}, None, dict(note, outcome="accepted"))


def route_commit(req):
    doc = req.json()
    note = {"route": "commit.php"}
    if not isinstance(doc, dict) or list(doc.keys()) != ["trainingId", "claimToken", "manifest"]:
        return Answer(400, {"ok": False, "error": "the commit is malformed"}, None, note)
    training_id = doc["trainingId"]
    with STATE.lock:
        held = STATE.reservations.get(training_id)
    if held is None:
        return Answer(404, {"ok": False, "error": "unknown training"}, None, note)
    if doc["claimToken"] != held["claimToken"]:
        return Answer(403, {"ok": False, "error": "claim token does not match"}, None, note)
    manifest = doc["manifest"]
    files = manifest.get("files") if isinstance(manifest, dict) else None
    if not isinstance(files, list) or list(manifest.keys()) != ["files"]:
        return Answer(400, {"ok": False, "error": "the manifest is malformed"}, None, note)
    with STATE.lock:
        if ARGS.lose_parts_once and not STATE.lost_parts:
            STATE.lost_parts = True
            STATE.parts.pop(training_id, None)
            return Answer(409, {"ok": False, "error": "upload has missing parts"}, None, note)
        if STATE.committed.get(training_id) == manifest:
            return Answer(200, {"ok": True}, None, note)
        stored = STATE.parts.get(training_id, {})
        assembled = {}
        for f in files:
            got = stored.get(f.get("name"), {})
            missing = [k for k in range(f.get("parts", 0)) if k not in got]
            if missing:
                return Answer(409, {"ok": False, "error": "missing parts: %s %s" % (f.get("name"), missing)},
                              None, note)
            data = b"".join(got[k] for k in range(f["parts"]))
            if len(data) != f.get("bytes") or hashlib.sha256(data).hexdigest() != f.get("sha256"):
                return Answer(400, {"ok": False, "error": "%s does not match the manifest" % f.get("name")},
                              None, note)
            assembled[f["name"]] = data
        STATE.committed[training_id] = manifest
        STATE.status_checks[training_id] = 0
        version = held["version"]
    for name, data in assembled.items():
        folder = os.path.join(ARGS.state_dir, "dist", training_id, "v%d" % version)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    return Answer(200, {"ok": True}, None, note)


def route_status(req):
    training_id = (req.query.get("id") or [""])[0]
    note = {"route": "status.php"}
    with STATE.lock:
        known = training_id in STATE.committed
        checks = STATE.status_checks.get(training_id, 0)
        STATE.status_checks[training_id] = checks + 1
    if ARGS.forget or not known:
        return Answer(404, {"ok": False, "error": "unknown training"}, None, note)
    if checks < ARGS.live_after:
        return Answer(200, {"ok": True, "status": "pending"}, None, note)
    answer = {"ok": True, "status": ARGS.final_status or "live"}
    if ARGS.reason is not None:
        answer["reason"] = ARGS.reason
    return Answer(200, answer, None, note)


# (method, route) -> function(Request) -> Answer
ROUTES = {
    ("POST", "reserve.php"): route_reserve,
    ("POST", "upload.php"): upload_answer,
    ("POST", "commit.php"): route_commit,
    ("GET", "status.php"): route_status,
}
# Routes that read the request body themselves (slowly, partly or not at all).
STREAMED_ROUTES = {("POST", "upload.php")}


def serve_outside(url):
    """GET /dist/trainings/<id>/v<version>/<name>: a committed file.
    GET /raw?size=N&declare=T: N deterministic bytes, Content-Length T (none
    when T is empty: the body then ends with the connection)."""
    if url.path == "/raw":
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        size = int(q.get("size", "0"))
        body = bytes(i % 251 for i in range(size))
        declare = q.get("declare", str(size))
        answer = Answer(200, body, [("Content-Type", "application/octet-stream")])
        answer.declare = declare
        return answer
    parts = url.path.split("/")
    if len(parts) == 6 and parts[1] == "dist" and parts[2] == "trainings":
        path = os.path.join(ARGS.state_dir, "dist", parts[3], parts[4], urllib.parse.unquote(parts[5]))
        if ".." not in parts and os.path.isfile(path):
            with open(path, "rb") as f:
                return Answer(200, f.read(), [("Content-Type", "application/octet-stream")])
    return Answer(404, {"ok": False, "error": "not found"})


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
        if answer.drop:
            self.close_connection = True
            return
        self.send_response(answer.status)
        for k, v in answer.headers:
            self.send_header(k, v)
        declare = getattr(answer, "declare", None)
        if ARGS.drop_part and declare is None:
            # Every exchange on a connection of its own: a client retries a
            # request whose reused connection dies, but not one on a fresh
            # connection, so a dropped part must never find a kept one (left
            # by a part, a status poll or another job's commit).
            self.send_header("Connection", "close")
        if declare is None:
            self.send_header("Content-Length", str(len(answer.body)))
        else:
            # The declared length may not be the body's: the connection
            # cannot carry another exchange.
            self.send_header("Connection", "close")
            if declare != "":
                self.send_header("Content-Length", declare)
        if not any(k.lower() == "content-type" for k, _ in answer.headers):
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(answer.body)
        self.wfile.flush()

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        base = ARGS.base_path.rstrip("/") + "/"
        streamed = (method, url.path[len(base):]) in STREAMED_ROUTES and url.path.startswith(base)
        body = b"" if streamed else self.read_body()
        if method == "GET" and (url.path.startswith("/dist/") or url.path == "/raw"):
            self.send(self.recorded(method, body, serve_outside(url)))
            return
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
        req.handler = self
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
        elif streamed:
            self.read_body()
        self.send(self.recorded(method, req.body, answer))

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
        self.record(method, body, None if answer.drop else answer.status, answer.note)
        return answer

    def record(self, method, body, status, note=None):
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
        line.update(note or {})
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

    def server_bind(self):
        # A slow reader keeps little in the kernel, so the client sees its
        # pace instead of filling the loopback buffers at once.
        if ARGS.read_kbps:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        super().server_bind()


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
    p.add_argument("--state-dir", help="where committed files are kept (a new temporary folder by default)")
    p.add_argument("--live-after", type=int, default=0,
                   help="status.php answers pending this many times after the commit, then live")
    p.add_argument("--final-status", choices=["live", "rejected", "flagged", "removed"])
    p.add_argument("--reason")
    p.add_argument("--forget", action="store_true", help="status.php answers 404")
    p.add_argument("--drop-part", action="append", default=[], metavar="FILE:K",
                   help="the first attempt of that part: half its body read, then the connection closed")
    p.add_argument("--stall-part", action="append", default=[], metavar="FILE:K",
                   help="that part's body is no longer read after 64 KiB")
    p.add_argument("--part-delay-ms", type=int, default=0)
    p.add_argument("--read-kbps", type=int, default=0, help="part bodies are read at this pace")
    p.add_argument("--lose-parts-once", action="store_true",
                   help="the first commit answers 409 missing parts and forgets every part")
    p.add_argument("--html-status", type=int, help="parts get an HTML page with this status")
    ARGS = p.parse_args()
    if not ARGS.state_dir:
        import tempfile
        ARGS.state_dir = tempfile.mkdtemp(prefix="trainings-service-")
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
