#!/usr/bin/env python3
"""A media element's way of reading one answer: it takes some megabytes,
stops reading for a while (as a player does once it holds enough ahead),
then reads on to the end. Prints the body's length and SHA-256.

  paused_reader.py <url> <bytes before the pause> <pause seconds> [<range>]
                   [--paused FILE --resume-on FILE] [--save FILE]

--paused / --resume-on: at the pause, create the first file and read on
  once the second exists (failing after the pause seconds, times
  VOREL_TEST_TIME_SCALE), so that a test acts while the reader holds still.
--save FILE: the body is also written to FILE.

A proxy that stops answering fails the reader once no byte has come for 20
seconds (times VOREL_TEST_TIME_SCALE), instead of holding it until the test
runner gives up.
"""
import argparse
import hashlib
import os
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import TIME_SCALE  # noqa: E402

SILENCE_LIMIT = 20 * TIME_SCALE

p = argparse.ArgumentParser()
p.add_argument("url")
p.add_argument("before", type=int)
p.add_argument("pause", type=float)
p.add_argument("range", nargs="?")
p.add_argument("--paused")
p.add_argument("--resume-on")
p.add_argument("--save")
args = p.parse_args()
u = urllib.parse.urlsplit(args.url)
s = socket.create_connection((u.hostname, u.port), timeout=SILENCE_LIMIT)
# A small receive buffer, so that the pause is felt upstream at once.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
path = u.path + ("?" + u.query if u.query else "")
req = f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\n"
if args.range:
    req += f"Range: bytes={args.range}\r\n"
s.sendall((req + "\r\n").encode())


def receive(n):
    try:
        return s.recv(n)
    except socket.timeout:
        sys.exit("no byte came for %g s" % SILENCE_LIMIT)


buf = b""
while b"\r\n\r\n" not in buf:
    chunk = receive(65536)
    if not chunk:
        sys.exit("no answer head")
    buf += chunk
head, body = buf.split(b"\r\n\r\n", 1)
length = None
for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value.strip())
if length is None:
    sys.exit("no content-length")
digest = hashlib.sha256()
saved = open(args.save, "wb") if args.save else None
got = 0
paused = False


def take(data):
    global got
    digest.update(data)
    if saved:
        saved.write(data)
    got += len(data)


def hold_still():
    if not args.resume_on:
        time.sleep(args.pause)  # the pause is the case under test, not a wait
        return
    open(args.paused, "w").close()
    deadline = time.monotonic() + args.pause * TIME_SCALE
    while not os.path.exists(args.resume_on):
        if time.monotonic() > deadline:
            sys.exit("not told to read on")
        time.sleep(0.05)


take(body)
while got < length:
    if not paused and got >= args.before:
        paused = True
        hold_still()
    chunk = receive(min(65536, length - got))
    if not chunk:
        break
    take(chunk)
if saved:
    saved.close()
print(got, digest.hexdigest())
