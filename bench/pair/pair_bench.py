#!/usr/bin/env python3
"""LAN pairing benchmarks, side by side with nginx over TLS 1.3 on loopback
(same P-256 certificate and key): whole-file GET, random 1 MiB ranges (wrk),
first-request hashing against openssl dgst, new handshakes (openssl s_time),
and the stand-in's full pairing and refresh round trips.

Usage: pair_bench.py <vorel_pair_lan_test_server>
"""

import base64
import json
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "standins", "phone"))
import phone  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

SERVER = sys.argv[1]
SIZE = 256 * 1024 * 1024


def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    cpu = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")][0]
    print("CPU:", cpu)
    work = tempfile.mkdtemp(prefix="vorel-pairbench-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    big = os.path.join(media, "big")
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(chunk)
    keyfile = os.path.join(work, "key.b64")
    env = dict(os.environ, VOREL_TEST_PAIR_KEY_OUT=keyfile)
    srv = subprocess.Popen([SERVER, os.path.join(work, "data"), media], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
    hello = json.loads(srv.stdout.readline())
    port = hello["port"]

    def cmd(line):
        srv.stdin.write(line + "\n")
        srv.stdin.flush()
        return json.loads(srv.stdout.readline())

    # Same certificate and key for nginx.
    cert_pem = os.path.join(work, "cert.pem")
    key_pem = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(work, "data", "pairing", "cert.der"),
                    "-out", cert_pem], check=True)
    der = base64.b64decode(open(keyfile).read().strip())
    subprocess.run(["openssl", "pkey", "-inform", "DER", "-out", key_pem], input=der, check=True)
    nport = kit.free_port()
    ngx = kit.start_nginx(os.path.join(work, "nginx"), nport, workers=2, connections=1024, tls=(cert_pem, key_pem),
                          http="  access_log off; sendfile off;", server="""
    ssl_protocols TLSv1.3; ssl_session_tickets off; ssl_session_cache off;
    location /v1/media/track/ { alias %s/; }""" % media)
    cipher = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_3"],
                            input=b"", capture_output=True).stdout.decode()
    cipher = [l for l in cipher.splitlines() if "Cipher is" in l]
    print("cipher (both):", cipher[0].strip() if cipher else "?")

    # Pair once for a token.
    ph = phone.Phone(cmd("open")["data"]["uri"], host="127.0.0.1")
    ph.claim()
    cmd("decide %s 1" % ph.ticket["pairingId"])
    ph.poll()
    auth = "Authorization: Bearer " + ph.tokens["accessToken"]

    # First request hashes the file: compare with openssl dgst.
    t0 = time.time()
    subprocess.run(["curl", "-sk", "-H", auth, "-r", "0-0", "-o", "/dev/null",
                    "https://127.0.0.1:%d/v1/media/track/big" % port], check=True)
    first = time.time() - t0
    t0 = time.time()
    subprocess.run(["openssl", "dgst", "-sha256", big], capture_output=True, check=True)
    dgst = time.time() - t0
    print("first request (hash) %.3f s, openssl dgst %.3f s: %.0f%%" % (first, dgst, 100 * dgst / first))

    def whole(url, headers=()):
        args = ["curl", "-sk", "-o", "/dev/null", "-w", "%{speed_download}", url]
        for h in headers:
            args += ["-H", h]
        best = 0
        for _ in range(3):
            best = max(best, float(subprocess.run(args, capture_output=True, text=True).stdout))
        return best / 1e6

    rss0 = rss_kb(srv.pid)
    ours = whole("https://127.0.0.1:%d/v1/media/track/big" % port, (auth,))
    theirs = whole("https://127.0.0.1:%d/v1/media/track/big" % nport)
    print("whole-file GET: vorel %.0f MB/s, nginx %.0f MB/s: %.0f%% (RSS %d -> %d KiB)" %
          (ours, theirs, 100 * ours / theirs, rss0, rss_kb(srv.pid)))

    lua = os.path.join(work, "ranges.lua")
    open(lua, "w").write("""
request = function()
  local first = math.random(0, %d - 1048576)
  wrk.headers["Range"] = "bytes=" .. first .. "-" .. (first + 1048575)
  return wrk.format("GET", "/v1/media/track/big")
end
""" % SIZE)

    def wrk(url, headers=()):
        args = ["wrk", "-t", "2", "-c", "16", "-d", "10s", "-s", lua, url]
        for h in headers:
            args += ["-H", h]
        out = subprocess.run(args, capture_output=True, text=True).stdout
        for l in out.splitlines():
            if l.startswith("Requests/sec:"):
                return float(l.split()[1])
        return 0.0

    r_ours = wrk("https://127.0.0.1:%d" % port, (auth,))
    r_ngx = wrk("https://127.0.0.1:%d" % nport)
    print("wrk 16 conns, random 1 MiB ranges: vorel %.0f req/s, nginx %.0f req/s: %.0f%% (RSS %d KiB)" %
          (r_ours, r_ngx, 100 * r_ours / max(r_ngx, 1), rss_kb(srv.pid)))

    def s_time(p):
        out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % p, "-new", "-time", "10"],
                             capture_output=True, text=True).stdout
        m = re.findall(r"([\d.]+) connections/user sec", out)
        return float(m[-1]) if m else 0.0

    h_ours = s_time(port)
    h_ngx = s_time(nport)
    print("new TLS 1.3 handshakes: vorel %.0f/user s, nginx %.0f/user s: %.0f%%" %
          (h_ours, h_ngx, 100 * h_ours / max(h_ngx, 1)))
    ngx.terminate()

    # Full pairing from distinct 127.0.x.y sources, then refresh round trips.
    times, refresh = [], []
    for i in range(200):
        src = "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)
        cmd("close")  # a session keeps its claim count across re-opens
        t0 = time.perf_counter()
        p = phone.Phone(cmd("open")["data"]["uri"], host="127.0.0.1", source=src)
        p.claim()
        cmd("decide %s 1" % p.ticket["pairingId"])
        p.poll()
        st, _, _ = p.call("library:list")
        times.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        p.refresh()
        refresh.append((time.perf_counter() - t0) * 1000)
        p.close()
    q = lambda xs, f: sorted(xs)[min(len(xs) - 1, int(f * len(xs)))]
    print("pairing (open, claim, approve, poll, first verb; new TLS connection): median %.1f ms, p99 %.1f ms" %
          (statistics.median(times), q(times, 0.99)))
    print("refresh round trip: median %.1f ms, p99 %.1f ms" % (statistics.median(refresh), q(refresh, 0.99)))
    cmd("stop")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
