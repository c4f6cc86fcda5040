"""Sends lines to the test build's control socket and prints each answer.

Usage: control.py <socket> <line>...  (one answer line per request line)
"""
import socket
import sys

path, lines = sys.argv[1], sys.argv[2:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(120)  # a stuck page fails the check instead of the whole test run
s.connect(path)
f = s.makefile("rwb")
for line in lines:
    f.write(line.encode() + b"\n")
    f.flush()
    answer = f.readline()
    if not answer:
        sys.exit("control socket closed")
    sys.stdout.write(answer.decode())
    sys.stdout.flush()
