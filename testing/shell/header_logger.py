"""Loopback HTTP peer that records the Origin of every request it gets.

Prints its port on the first line of stdout, then one JSON line per request:
{"method", "path", "origin", "upgrade"}. POST and OPTIONS are answered with
permissive CORS headers; a WebSocket upgrade is recorded and refused.
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self):
        print(json.dumps({"method": self.command, "path": self.path,
                          "origin": self.headers.get("Origin"),
                          "upgrade": self.headers.get("Upgrade")}), flush=True)

    def answer(self, status):
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "content-type, authorization")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def do_OPTIONS(self):
        self.record()
        self.answer(204)

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.answer(200)

    def do_GET(self):
        self.record()
        self.answer(400)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
