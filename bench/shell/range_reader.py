"""Reads a whole file by successive byte ranges over one keep-alive
connection, as a media player does, and prints the seconds it took.
Each request asks for the next 1,024,000 bytes (the Core's cap on one
range); the server may answer a shorter piece, and the next request goes on
from there.

Usage: range_reader.py <url> <total bytes> [bearer token]
"""
import http.client
import sys
import time
import urllib.parse

url, total = sys.argv[1], int(sys.argv[2])
headers = {"Authorization": "Bearer " + sys.argv[3]} if len(sys.argv) > 3 else {}
u = urllib.parse.urlsplit(url)
conn = http.client.HTTPConnection(u.hostname, u.port)
path = u.path + ("?" + u.query if u.query else "")
got = 0
start = time.perf_counter()
while got < total:
    last = min(got + 1024000, total) - 1
    conn.request("GET", path, headers={**headers, "Range": f"bytes={got}-{last}"})
    r = conn.getresponse()
    body = r.read()
    if r.status != 206 or not body:
        sys.exit(f"range {got}-: status {r.status}, {len(body)} bytes")
    got += len(body)
if got != total:
    sys.exit(f"read {got} bytes of {total}")
print(f"{time.perf_counter() - start:.4f}")
