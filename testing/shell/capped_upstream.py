#!/usr/bin/env python3
"""Stands in for the Core's media route the way it limits answers: files
under <root> by path, the bearer token or 401, a range answered 206 with at
most 1,024,000 bytes however much was asked, no range 200 with the whole
file. With --cut-after N, the first body longer than N bytes is cut after N
bytes by closing the connection (a Core that gave up on its client).
Prints its port once it listens.

  capped_upstream.py <root> <token> [--cut-after N]
"""
import http.server
import os
import re
import sys
import threading

root, token = sys.argv[1], sys.argv[2]
cut_after = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--cut-after" else None
CAP = 1024000
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global cut_after
        if self.headers.get("Authorization") != f"Bearer {token}":
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if m:
            first = int(m.group(1))
            last = min(int(m.group(2)) if m.group(2) else size - 1, size - 1, first + CAP - 1)
            status = 206
        length = last - first + 1
        self.send_response(status)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Last-Modified", "Sat, 19 Dec 2026 10:00:00 GMT")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        with lock:
            cut, cut_after = (cut_after, None) if cut_after is not None and length > cut_after else (None, cut_after)
        with open(path, "rb") as f:
            f.seek(first)
            sent = 0
            while sent < length:
                n = min(65536, length - sent, (cut - sent) if cut is not None else 1 << 30)
                if n <= 0:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                self.wfile.write(f.read(n))
                sent += n


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
