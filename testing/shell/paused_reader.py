#!/usr/bin/env python3
"""A media element's way of reading one answer: it takes some megabytes,
stops reading for a while (as a player does once it holds enough ahead),
then reads on to the end. Prints the body's length and SHA-256.

  paused_reader.py <url> <bytes before the pause> <pause seconds> [<range>]
"""
import hashlib
import socket
import sys
import time
import urllib.parse

url, before, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = sys.argv[4] if len(sys.argv) > 4 else None
u = urllib.parse.urlsplit(url)
s = socket.create_connection((u.hostname, u.port))
# A small receive buffer, so that the pause is felt upstream at once.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
path = u.path + ("?" + u.query if u.query else "")
req = f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\n"
if rng:
    req += f"Range: bytes={rng}\r\n"
s.sendall((req + "\r\n").encode())
buf = b""
while b"\r\n\r\n" not in buf:
    chunk = s.recv(65536)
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
got = 0
paused = False


def take(data):
    global got
    digest.update(data)
    got += len(data)


take(body)
while got < length:
    if not paused and got >= before:
        paused = True
        time.sleep(pause)  # the pause is the case under test, not a wait
    chunk = s.recv(min(65536, length - got))
    if not chunk:
        break
    take(chunk)
print(got, digest.hexdigest())
