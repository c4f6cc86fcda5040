"""Reads a whole file by successive byte ranges over one keep-alive
connection, as a media player does, and prints the seconds it took.

Usage: range_reader.py <url> <total bytes> <range bytes>
"""
import http.client
import sys
import time
import urllib.parse

url, total, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
u = urllib.parse.urlsplit(url)
conn = http.client.HTTPConnection(u.hostname, u.port)
path = u.path + ("?" + u.query if u.query else "")
got = 0
start = time.perf_counter()
while got < total:
    end = min(got + step, total) - 1
    conn.request("GET", path, headers={"Range": f"bytes={got}-{end}"})
    r = conn.getresponse()
    body = r.read()
    if r.status != 206 or len(body) != end - got + 1:
        sys.exit(f"range {got}-{end}: status {r.status}, {len(body)} bytes")
    got += len(body)
print(f"{time.perf_counter() - start:.4f}")
