#!/usr/bin/env python3
"""The sibling route's replay path (token digest, body digest, memo) beside
the page's verb route, with wrk on the same running test build.

  wrk -t4 -c64 -d10s  POST /v1/taqen/verb/analysis.result   (link port, pair token)
  wrk -t4 -c64 -d10s  POST /v1/ipc/test:echo                (main port, page token)

alternating, three rounds each; then the sibling figure again with 1,000
revoked rows in pairs.json. Prints requests per second, p50 and p99.

Usage: sibling_bench.py <vorel_test_host> [seconds]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "standins"))
import sibling_app  # noqa: E402

HOST = sys.argv[1]
SECONDS = sys.argv[2] if len(sys.argv) > 2 else "10"
HANDOFF = "7f8fad5b-d9cb-469f-a165-70867728950e"


def start(profile, home, tracks):
    env = dict(os.environ, VOREL_TAQEN_HOME=home, VOREL_TEST_PAIR_ANSWER="approve", VOREL_TRACKS_DIR=tracks)
    env.pop("DISPLAY", None)
    p = subprocess.Popen([HOST, "--headless", "--profile-dir", profile], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    hs = json.loads(p.stdout.readline())
    advert = os.path.join(home, "runs", "com.taqentaqen.vorel.json")
    for _ in range(500):
        try:
            if json.load(open(advert))["pid"] == p.pid:
                break
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.02)
    return p, hs


def ipc(hs, verb, args):
    r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + hs["token"], "-H",
                        "Content-Type: application/json", "--data-binary", json.dumps(args),
                        hs["url"] + "/v1/ipc/" + verb], capture_output=True)
    return json.loads(r.stdout)


def wrk(url, token, body, work):
    script = os.path.join(work, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Authorization"] = "Bearer %s"\n'
                'wrk.headers["Content-Type"] = "application/json"\n' % (json.dumps(body), token))
    out = subprocess.run(["wrk", "-t4", "-c64", "-d" + SECONDS + "s", "--latency", "-s", script, url],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, int(non2xx.group(1)) if non2xx else 0


def prepare(hs, home):
    sib = sibling_app.Sibling(home=home)
    st, _, _ = sib.pair()
    assert st == 200, st
    track = ipc(hs, "library:list", [])["data"][0]["id"]
    ipc(hs, "test:handoff", [HANDOFF, "vorel:track:" + track, sib.app_id])
    body = json.dumps(sib.analysis_result(HANDOFF, track), separators=(",", ":"))
    st, _, doc = sib.post("analysis.result", body, raw=True)
    assert st == 202, doc
    return sib, body


def main():
    work = tempfile.mkdtemp(prefix="vorel-sibling-bench-")
    home, tracks, profile = (os.path.join(work, n) for n in ("taqen", "tracks", "p"))
    os.makedirs(tracks)
    subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(tracks, "t.wav"),
                    "synth", "0.2", "sine", "220", "vol", "0.5"], check=True)
    proc = None
    try:
        proc, hs = start(profile, home, tracks)
        sib, body = prepare(hs, home)
        link = "http://127.0.0.1:%d/v1/taqen/verb/analysis.result" % sib.port
        page = hs["url"] + "/v1/ipc/test:echo"
        print("CPU:", subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"],
                                     capture_output=True, text=True).stdout.strip())
        sib_rps, page_rps = [], []
        for r in range(3):
            s = wrk(link, sib.token, body, work)
            p = wrk(page, hs["token"], "[1]", work)
            sib_rps.append(s[0])
            page_rps.append(p[0])
            print("round %d  sibling %.0f req/s p50 %s p99 %s (non-2xx %d) | page %.0f req/s p50 %s p99 %s (non-2xx %d)"
                  % (r + 1, s[0], s[1], s[2], s[3], p[0], p[1], p[2], p[3]))
        ratio = sum(sib_rps) / sum(page_rps)
        print("sibling/page: %.2f (want >= 0.70)" % ratio)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)

        pairs = os.path.join(profile, "Vorel", "taqen", "pairs.json")
        doc = json.load(open(pairs))
        for i in range(1000):
            doc["pairs"].insert(0, {"pairId": "%032x" % i, "callerId": "com.example.old%d" % i,
                                    "callerName": "Old", "tokenSha256": "%064x" % i, "scopes": [],
                                    "createdAt": 0, "revoked": True})
        with open(pairs, "w") as f:
            json.dump(doc, f, indent=2)
        proc, hs = start(profile, home, tracks)
        sib, body = prepare(hs, home)
        link = "http://127.0.0.1:%d/v1/taqen/verb/analysis.result" % sib.port
        s = wrk(link, sib.token, body, work)
        print("with 1,000 revoked rows: sibling %.0f req/s p50 %s p99 %s (non-2xx %d)" % s)
        return 0 if ratio >= 0.7 else 1
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
