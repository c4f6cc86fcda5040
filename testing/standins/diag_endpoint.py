"""A stand-in for the maker's diagnostics endpoint, on loopback, Python 3
standard library only. It speaks plain HTTP, or HTTPS with a given
certificate and key, saves every request it receives (body bytes and the
header list in order) into a folder, counts requests in flight, and answers
from a script.

Usage: diag_endpoint.py <folder> [--bind ADDR] [--tls CERT KEY]

Writes <folder>/port once listening. Each request N (from 1) is saved as
<folder>/req-N.body and <folder>/req-N.json ({"path", "headers": [[name,
value], ...], "inFlight"}); <folder>/stats.json holds {"count",
"maxInFlight"}. The reply comes from <folder>/script.json, read at each
request: {"status": 200, "body": "text", "delay": seconds, "location":
"url", "size": bytes of padding instead of the body}; without a script the
answer is 200 {"ok":true,"ref":"diag-" + 12 hex digits}.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

folder = sys.argv[1]
bind = "127.0.0.1"
tls = None
args = sys.argv[2:]
while args:
    if args[0] == "--bind":
        bind, args = args[1], args[2:]
    elif args[0] == "--tls":
        tls, args = (args[1], args[2]), args[3:]
    else:
        sys.exit("unknown argument " + args[0])

lock = threading.Lock()
state = {"count": 0, "inFlight": 0, "maxInFlight": 0}


def save_stats():
    tmp = os.path.join(folder, "stats.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"count": state["count"], "maxInFlight": state["maxInFlight"]}, f)
    os.replace(tmp, os.path.join(folder, "stats.json"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        with lock:
            state["count"] += 1
            n = state["count"]
            state["inFlight"] += 1
            state["maxInFlight"] = max(state["maxInFlight"], state["inFlight"])
            in_flight = state["inFlight"]
        with open(os.path.join(folder, "req-%d.body" % n), "wb") as f:
            f.write(body)
        with open(os.path.join(folder, "req-%d.json" % n), "w") as f:
            json.dump({"path": self.path, "headers": list(self.headers.items()),
                       "inFlight": in_flight}, f)
        try:
            script = {}
            try:
                with open(os.path.join(folder, "script.json")) as f:
                    script = json.load(f)
            except FileNotFoundError:
                pass
            time.sleep(script.get("delay", 0))
            status = script.get("status", 200)
            if "size" in script:
                data = b" " * script["size"]
            else:
                data = script.get("body", json.dumps({"ok": True, "ref": "diag-%012x" % n})).encode()
            self.send_response(status)
            if "location" in script:
                self.send_header("Location", script["location"])
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except OSError:
                pass
        finally:
            with lock:
                state["inFlight"] -= 1
                save_stats()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if ":" in bind:
    Server.address_family = __import__("socket").AF_INET6
server = Server((bind, 0), Handler)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls[0], tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with lock:
    save_stats()
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
