#!/usr/bin/env python3
"""Stands in for the Core's media route the way it limits answers: files
under <root> by path, the bearer token or 401, ranges read as the Core reads
them, a range answered 206 with at most 1,024,000 bytes however much was
asked, no range (or HEAD) 200 with the whole file. Each answer carries the
Core's kind of entity tag, from the opened file's device, inode, size and
times, and a Range applies only when If-Range holds that tag. Prints its
port once it listens.

  capped_upstream.py <root> <token> [--cut-after N] [--cuts LIST]
                     [--stall-request K --stall-ms T] [--log FILE]

--cut-after N: the first body longer than N bytes is cut after N bytes by
  closing the connection (a Core that gave up on its client).
--cuts LIST: answer after answer, cycling through LIST (comma-separated):
  "-" sends the body whole, a number cuts it after that many bytes.
--stall-request K --stall-ms T: the K-th request (from 1) is answered only
  after T ms of silence (a Core that is stopped or busy).
--log FILE: one line per request: its connection's number, the Range and
  If-Range it carried, and the status.
"""
import argparse
import http.server
import itertools
import os
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("root")
p.add_argument("token")
p.add_argument("--cut-after", type=int)
p.add_argument("--cuts")
p.add_argument("--stall-request", type=int)
p.add_argument("--stall-ms", type=int, default=0)
p.add_argument("--log")
args = p.parse_args()
CAP = 1024000
U64 = (1 << 64) - 1
lock = threading.Lock()
cut_after = args.cut_after
cuts = itertools.cycle(args.cuts.split(",")) if args.cuts else None
requests = 0
connections = itertools.count(1)
# The white space the Core trims around a Range and its parts.
TRIM = "\t\n\v\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff" + "".join(
    chr(c) for c in range(0x2000, 0x200B))


def number(text):
    """A digits-only number as the Core reads it; None above 2^64 - 1."""
    v = int(text) if text else 0
    return v if v <= U64 else None


def parse_range(header, size):
    """(first, last), "whole" or "unsatisfiable", as the Core decides."""
    if header is None:
        return "whole"
    t = header.strip(TRIM)
    unit, eq, spec = t.partition("=")
    if not eq or unit.strip(TRIM).lower() != "bytes":
        return "whole"
    spec = spec.strip(TRIM)
    if "," in spec:
        return "whole"
    a, dash, b = spec.partition("-")
    digits = set("0123456789")
    if not dash or not set(a) <= digits or not set(b) <= digits:
        return "unsatisfiable"
    if a:
        first = number(a)
        if size == 0 or first is None or first >= size:
            return "unsatisfiable"
        end = number(b) if b else None
        if b and end is not None and end < first:
            return "unsatisfiable"
        return first, size - 1 if end is None else min(end, size - 1)
    if size == 0 or not b:
        return "unsatisfiable"
    n = number(b)
    if n == 0:
        return "unsatisfiable"
    return (size - n if n is not None and n <= size else 0), size - 1


def entity_tag(st):
    fields = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns]
    return '"' + "-".join("%x" % (v & U64) for v in fields) + '"'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.number = next(connections)

    def answer_empty(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        global requests
        with lock:
            requests += 1
            stall = args.stall_request == requests
        if stall:
            time.sleep(args.stall_ms / 1000)  # the silence is the case under test
        rng, if_range = self.headers.get("Range"), self.headers.get("If-Range")
        status = self.answer(head, rng, if_range)
        if args.log:
            with lock, open(args.log, "a") as log:
                log.write("%d %r %r %d\n" % (self.number, rng, if_range, status))

    def answer(self, head, rng, if_range):
        global cut_after
        if self.headers.get("Authorization") != f"Bearer {args.token}":
            self.answer_empty(401)
            return 401
        path = os.path.join(args.root, self.path.lstrip("/"))
        try:
            f = open(path, "rb")
        except OSError:
            self.answer_empty(404)
            return 404
        with f:
            st = os.fstat(f.fileno())
            size, tag = st.st_size, entity_tag(st)
            outcome = "whole" if head else parse_range(rng, size)
            if outcome != "whole" and if_range is not None and if_range.strip(" \t") != tag:
                outcome = "whole"
            if outcome == "unsatisfiable":
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return 416
            first, last, status = 0, size - 1, 200
            if outcome != "whole":
                first, last, status = outcome[0], min(outcome[1], outcome[0] + CAP - 1), 206
            length = last - first + 1
            self.send_response(status)
            self.send_header("Content-Type", "audio/wav")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", tag)
            self.send_header("Content-Length", str(length))
            if status == 206:
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
            self.end_headers()
            if head:
                return status
            with lock:
                cut = None
                if cut_after is not None and length > cut_after:
                    cut, cut_after = cut_after, None
                elif cuts is not None:
                    step = next(cuts)
                    cut = None if step == "-" else int(step)
            # A range is read whole before any of it goes out, as the Core
            # reads its capped piece, so that a file rewritten meanwhile
            # cannot show in it.
            piece = os.pread(f.fileno(), length, first) if status == 206 else None
            if piece is not None and entity_tag(os.fstat(f.fileno())) != tag:
                cut = 0
            f.seek(first)
            sent = 0
            while sent < length:
                n = min(65536, length - sent, (cut - sent) if cut is not None else 1 << 30)
                if n <= 0:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return status
                self.wfile.write(piece[sent:sent + n] if piece is not None else f.read(n))
                sent += n
            return status


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
