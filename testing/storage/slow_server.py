#!/usr/bin/python3
"""Loopback HTTP peer for the storage tests: what nginx cannot do.

  /slow?chunks=N&delay=S&size=B  head at once (Content-Length N*B), then N
                                  chunks of B bytes, S seconds apart
  /stall                          reads the request and never answers
  /nolength?n=N                   N bytes without Content-Length, then close
  /headers                        odd header values (a byte 0xE9, a tab, repeats)
  /echo                           the request head, as received, in the body
  /stallread                      reads 64 KiB of the request body, then
                                  neither reads nor answers
  /excess                         Content-Length 5 and "hello" on a kept-alive
                                  connection, which is owed 5 more bytes
  /release                        sends the owed bytes, then answers (and closes)
  /again                          "ok" on a kept-alive connection
"""
import socket
import sys
import threading
import time
import urllib.parse

# Kept-alive connections owed the rest of a body longer than its declared
# length (/excess), sent when /release asks: so the stray bytes arrive after
# the client has finished the exchange.
OWED = []
OWED_LOCK = threading.Lock()


def read_head(conn):
    """The request head; a declared body is read and dropped."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None
        data += part
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    left = length - len(rest)
    while left > 0:
        part = conn.recv(min(left, 1 << 20))
        if not part:
            break
        left -= len(part)
    return head


def handle(conn):
    try:
        # Small answers go out at once: owed bytes must not wait behind an
        # acknowledgement while a later answer on another connection overtakes them.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = conn.recv(4096, socket.MSG_PEEK)
        if first.startswith(b"POST /stallread"):
            conn.recv(65536)
            time.sleep(60)
            return
        while serve_one(conn):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def serve_one(conn):
    """Answers one request; true when the connection carries another."""
    head = read_head(conn)
    if head is None:
        return False
    target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
    url = urllib.parse.urlsplit(target)
    q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
    if url.path == "/slow":
        chunks, delay, size = int(q.get("chunks", 3)), float(q.get("delay", 0.5)), int(q.get("size", 10))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (chunks * size))
        for _ in range(chunks):
            time.sleep(delay)
            conn.sendall(b"s" * size)
    elif url.path == "/stall":
        time.sleep(60)
    elif url.path == "/nolength":
        n = int(q.get("n", 100))
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        sent = 0
        while sent < n:
            part = min(4096, n - sent)
            conn.sendall(b"n" * part)
            sent += part
    elif url.path == "/headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Latin: caf\xe9\r\nX-Tab: a\tb\r\n"
                     b"X-Multi: 1\r\nX-Other: z\r\nX-Multi: 2\r\nConnection: close\r\n\r\nok")
    elif url.path == "/echo":
        body = head
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    elif url.path == "/excess":
        # Owed before the answer goes out: the client asks for /release as
        # soon as it has the answer, maybe before this thread runs again.
        with OWED_LOCK:
            OWED.append(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        return True
    elif url.path == "/release":
        with OWED_LOCK:
            owed = OWED[:]
            OWED.clear()
        for c in owed:
            c.sendall(b"EXTRA")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%d"
                     % (len(str(len(owed))), len(owed)))
    elif url.path == "/again":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    return False


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[1])))
    server.listen(64)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
