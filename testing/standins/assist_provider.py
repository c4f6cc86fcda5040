#!/usr/bin/python3
"""A stand-in for the text-assist services, for tests. Standard library only.

One process serves three wire forms on loopback, each on its own paths:
  OpenRouter   GET /api/v1/models, POST /api/v1/chat/completions
  ImageRouter  GET /v1/models?output_modalities=image&limit=500
  local server GET /v1/models, POST /v1/chat/completions

Command line: --port N (0 picks one), --host H (default 127.0.0.1; ::1 for
IPv6). The bound port is printed as the first line of stdout.
  --models-file F  JSON {"openrouter": [...], "imagerouter": [...], "local": [...]}
  --reply-file F   the text of choices[0].message.content
  --key K          the cloud paths answer 401 without "Authorization: Bearer K"
  --etag T         lists carry the ETag; If-None-Match T gets 304 without a body
                   (unless a fault is set)
  --state-dir D    requests.jsonl: one line per request (method, path with
                   query, headers in order received, body, closedEarly and
                   closedAt, the monotonic clock when the client closed)
  --fault NAME     (repeatable) faults from the start

GET /debug/requests returns the recorded lines as a JSON array; POST
/debug/faults with a JSON list of names replaces the faults of every later
request ([] clears them). GET /elsewhere is a redirect target whose hits are
counted in GET /debug/elsewhere; GET /debug/hanging counts the requests held
by the hang fault right now.

Faults: delay:MS, trickle:BPS, hang, truncate, status:CODE, redirect,
huge:N, huge-chunked:N, bad-utf8, not-json, shape:NAME (no-choices,
null-content, think-only, empty-data, bare-array, no-data).
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_MODELS = {
    "openrouter": [
        {"id": "vorel/test-chat", "name": "Vorel Test Chat", "context_length": 8192,
         "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]},
         "pricing": {"prompt": "0.000001", "completion": "0.000002"},
         "top_provider": {"max_completion_tokens": 4096},
         "supported_parameters": ["max_tokens", "temperature"]},
        {"id": "vorel/free-chat", "name": "Vorel Free Chat", "context_length": 4096,
         "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]},
         "pricing": {"prompt": "0", "completion": "0"}, "top_provider": {}},
        {"id": "vorel/image-only", "name": "Image Only",
         "architecture": {"input_modalities": ["text"], "output_modalities": ["image"]},
         "pricing": {"prompt": "0", "completion": "0"}},
    ],
    "imagerouter": [
        {"id": "vorel/test-image", "architecture": {"input_modalities": ["text"],
                                                    "output_modalities": ["image"]},
         "pricing": {"min": 0.01, "average": 0.02, "max": 0.04},
         "parameters": {"size": ["512x512", "1024x1024"]}},
    ],
    "local": [{"id": "llama3", "object": "model"}, {"id": "qwen2", "object": "model"}],
}

args = None
lock = threading.Lock()
faults = []
elsewhere_hits = 0
hanging = 0
records = []


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--models-file")
    p.add_argument("--reply-file")
    p.add_argument("--key")
    p.add_argument("--etag")
    p.add_argument("--state-dir")
    p.add_argument("--fault", action="append", default=[])
    return p.parse_args()


def fault_value(name):
    """The value of fault NAME:V, or True for a bare NAME, or None."""
    with lock:
        current = list(faults)
    for f in current:
        if f == name:
            return True
        if f.startswith(name + ":"):
            return f[len(name) + 1:]
    return None


def models_of(kind):
    if args.models_file:
        with open(args.models_file, encoding="utf-8") as f:
            return json.load(f).get(kind, [])
    return DEFAULT_MODELS[kind]


def reply_text():
    if args.reply_file:
        with open(args.reply_file, encoding="utf-8") as f:
            return f.read()
    return "neon synthwave, 120 bpm, analog pads, dreamy, female vocals, polished"


def huge_json(n):
    """A well-formed JSON text of exactly n bytes."""
    head, tail = '{"data":[],"pad":"', '"}'
    return (head + "x" * max(0, n - len(head) - len(tail)) + tail).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes; with Nagle on, a kept-alive
    # client's delayed acknowledgement would hold the body back ~40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def record(self, body, closed_early=False):
        line = {"method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace")}
        if closed_early:
            line["closedEarly"] = True
            # CLOCK_MONOTONIC, comparable with other processes' (benchmarks).
            line["closedAt"] = time.monotonic()
        with lock:
            records.append(line)
            if args.state_dir:
                with open(os.path.join(args.state_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                    f.write(json.dumps(line) + "\n")

    def client_closed(self, timeout):
        r, _, _ = select.select([self.connection], [], [], timeout)
        if not r:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def send_bytes(self, status, body, headers=(), chunked=False, truncate=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if truncate:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            step = 65536
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        bps = fault_value("trickle")
        if bps not in (None, True):
            per_tick = max(1, int(bps) // 10)
            for i in range(0, len(body), per_tick):
                self.wfile.write(body[i:i + per_tick])
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.wfile.write(body)

    def answer_json(self, value, headers=()):
        self.send_bytes(200, json.dumps(value).encode(), [("Content-Type", "application/json")] + list(headers))

    def handle_request(self):
        global faults, elsewhere_hits, hanging
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path == "/debug/requests":
            with lock:
                data = list(records)
            self.answer_json(data)
            return
        if path == "/debug/elsewhere":
            self.answer_json({"hits": elsewhere_hits})
            return
        if path == "/debug/hanging":
            self.answer_json({"hanging": hanging})
            return
        if path == "/debug/faults" and self.command == "POST":
            with lock:
                faults = list(json.loads(body or b"[]"))
            self.answer_json({"faults": faults})
            return
        if path == "/elsewhere":
            with lock:
                elsewhere_hits += 1
            self.answer_json({"data": []})
            return
        if fault_value("hang") is True:
            with lock:
                hanging += 1
            try:
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline:
                    if self.client_closed(0.05):
                        self.record(body, closed_early=True)
                        self.close_connection = True
                        return
            finally:
                with lock:
                    hanging -= 1
            return
        self.record(body)
        delay = fault_value("delay")
        if delay not in (None, True):
            time.sleep(int(delay) / 1000.0)
        route = self.route(path, query)
        if route is None:
            self.send_bytes(404, b'{"error":"not found"}', [("Content-Type", "application/json")])
            return
        kind, what = route
        if kind in ("openrouter", "imagerouter") and args.key is not None:
            if self.headers.get("Authorization") != "Bearer " + args.key:
                self.send_bytes(401, b'{"error":{"message":"No auth credentials found"}}',
                                [("Content-Type", "application/json")])
                return
        status = fault_value("status")
        if status not in (None, True):
            code = int(status)
            echo = json.dumps({"error": {"message": "refused", "authorization":
                                         self.headers.get("Authorization", "")}}).encode()
            extra = [("Retry-After", "5")] if code == 429 else []
            self.send_bytes(code, echo, [("Content-Type", "application/json")] + extra)
            return
        if fault_value("redirect") is True:
            host = self.headers.get("Host", "127.0.0.1")
            self.send_bytes(302, b"", [("Location", "http://%s/elsewhere" % host)])
            return
        for name, chunked in (("huge", False), ("huge-chunked", True)):
            n = fault_value(name)
            if n not in (None, True):
                self.send_bytes(200, huge_json(int(n)), [("Content-Type", "application/json")],
                                chunked=chunked)
                return
        if what == "models":
            self.answer_models(kind)
        else:
            self.answer_chat(kind, body)

    def route(self, path, query):
        if path == "/api/v1/models" and self.command == "GET":
            return ("openrouter", "models")
        if path == "/api/v1/chat/completions" and self.command == "POST":
            return ("openrouter", "chat")
        if path == "/v1/models" and self.command == "GET":
            return ("imagerouter" if query else "local", "models")
        if path == "/v1/chat/completions" and self.command == "POST":
            return ("local", "chat")
        return None

    def finish_body(self, text, headers=()):
        headers = [("Content-Type", "application/json")] + list(headers)
        raw = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
        if fault_value("not-json") is True:
            raw = raw + b"x"
        self.send_bytes(200, raw, headers, truncate=fault_value("truncate") is True)

    def answer_models(self, kind):
        headers = []
        if args.etag and kind != "local":
            with lock:
                faulty = bool(faults)
            # A set fault shapes the body, so it is answered in full.
            if self.headers.get("If-None-Match") == args.etag and not faulty:
                self.send_bytes(304, b"", [("ETag", args.etag)])
                return
            headers.append(("ETag", args.etag))
        shape = fault_value("shape")
        models = models_of(kind)
        value = {"data": models, "object": "list"}
        if shape == "empty-data":
            value = {"data": []}
        elif shape == "bare-array":
            value = models
        elif shape == "no-data":
            value = {"object": "list"}
        text = json.dumps(value).encode()
        if fault_value("bad-utf8") is True:
            text = text.replace(b'"id": "', b'"id": "\xff', 1)
        self.finish_body(text, headers)

    def answer_chat(self, kind, body):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        content = reply_text()
        shape = fault_value("shape")
        if shape == "think-only":
            content = "<think>planning the answer</think>"
        message = {"role": "assistant", "content": content}
        if shape == "null-content":
            message["content"] = None
        value = {"id": "chatcmpl-standin", "object": "chat.completion", "created": 0,
                 "model": request.get("model", ""),
                 "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
        if shape == "no-choices":
            value["choices"] = []
        text = json.dumps(value).encode()
        if fault_value("bad-utf8") is True:
            marker = json.dumps(content)[1:8].encode()
            text = text.replace(marker, b"\xc3\x28" + marker, 1)
        self.finish_body(text)

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer.server_bind asks DNS for the host's full name, which can
        # stall on a machine without a resolver.
        import socketserver
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[0], self.server_address[1]


def main():
    global args, faults
    args = parse_args()
    faults = list(args.fault)
    if args.state_dir:
        os.makedirs(args.state_dir, exist_ok=True)
    Server.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
