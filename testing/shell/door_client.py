#!/usr/bin/env python3
"""Clients at the media proxy's door, for the checks of who gets in.

  door_client.py hold <port> <count> <ready file> <until file>
      opens <count> connections that say nothing, creates <ready file>
      and holds them until <until file> exists.
  door_client.py keep <url> <ready file> <until file>
      asks for the first ten bytes of <url> on a kept connection, reads the
      answer, creates <ready file> and holds the connection (with the Core
      connection behind it) until <until file> exists.
  door_client.py starve <pid> <url>
      takes every descriptor the proxy (process <pid>) may still open, once
      a connection on each of its threads has come and gone, and leaves a
      request for the first ten bytes of <url> waiting; prints the CPU ticks
      the proxy spent over the next two seconds, gives the descriptors back
      and prints the status of the answer that then comes.
  door_client.py closed <port> <seconds> [<request head>]
      connects, sends the head (\\n becomes CRLF) if given, and prints what
      came back once the proxy closed the connection, or fails when it was
      still open after <seconds>.

Every wait has a deadline (scaled by VOREL_TEST_TIME_SCALE) and fails with
a message.
"""
import os
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import TIME_SCALE as SCALE  # noqa: E402


def wait_for_file(path, seconds=120):
    deadline = time.monotonic() + seconds * SCALE
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("never told to let go: " + path)
        time.sleep(0.05)


def hold(port, count, ready, until):
    socks = [socket.create_connection(("127.0.0.1", int(port))) for _ in range(int(count))]
    open(ready, "w").close()
    wait_for_file(until)
    for s in socks:
        s.close()


def keep(url, ready, until):
    u = urllib.parse.urlsplit(url)
    s = socket.create_connection((u.hostname, u.port), timeout=30 * SCALE)
    s.sendall(f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nRange: bytes=0-9\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 10:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("closed before the answer")
        data += chunk
    if not data.startswith(b"HTTP/1.1 206"):
        sys.exit("not a 206: %r" % data[:40])
    open(ready, "w").close()
    wait_for_file(until)
    s.close()


def closed(port, seconds, head=None):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.settimeout(float(seconds) * SCALE)
    if head:
        s.sendall(head.replace("\\n", "\r\n").encode())
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        sys.exit("still open after %s s" % seconds)
    except ConnectionResetError:
        pass
    sys.stdout.write(data.decode("latin-1"))


def starve(pid, url):
    import resource
    pid = int(pid)
    u = urllib.parse.urlsplit(url)
    head = (f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nRange: bytes=0-9\r\n"
            "Connection: close\r\n\r\n").encode()

    def request():
        s = socket.create_connection((u.hostname, u.port), timeout=30 * SCALE)
        s.sendall(head)
        return s

    def sockets():
        n = 0
        for f in os.listdir("/proc/%d/fd" % pid):
            try:
                n += os.readlink("/proc/%d/fd/%s" % (pid, f)).startswith("socket:")
            except OSError:
                pass
        return n

    def ticks():
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    # Every thread of the proxy has made its event loop's descriptors.
    for _ in range(64):
        s = request()
        s.recv(4096)
        s.close()
    deadline = time.monotonic() + 30 * SCALE
    while sockets() > 1:
        if time.monotonic() > deadline:
            sys.exit("the proxy kept its connections")
        time.sleep(0.05)
    taken = {int(f) for f in os.listdir("/proc/%d/fd" % pid)}
    lowest_free = min(set(range(len(taken) + 1)) - taken)
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
    waiting = request()
    before = ticks()
    time.sleep(2)  # the stretch without descriptors is the case under test
    print("ticks", ticks() - before)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    answer = waiting.recv(4096)
    print("status", answer[9:12].decode() if answer.startswith(b"HTTP/1.1 ") else "none")


if __name__ == "__main__":
    cmd, rest = sys.argv[1], sys.argv[2:]
    {"hold": hold, "keep": keep, "starve": starve, "closed": closed}[cmd](*rest)
