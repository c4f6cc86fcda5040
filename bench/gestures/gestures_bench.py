#!/usr/bin/env python3
"""A gesture's two halves on the test build's shell routes beside two plain
verb calls, on one keep-alive connection, alternating, in the same run:

  pair A: POST /v1/shell/gesture {"channel":"library:reveal","args":[id]}
          + POST /v1/shell/gesture/<id> {"outcome":"done"}   (a real track)
  pair B: POST /v1/ipc/update:get-status  twice

2,000 of each. Prints the median and p99 of each pair and the difference of
the medians (the aim: at most 1 ms).

Usage: gestures_bench.py <vorel_test_host> [count]
"""

import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HOST = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
TRACK_ID = "01hf7yat00abcdefghjkmnpqrs"


def make_track(tracks):
    os.makedirs(os.path.join(tracks, TRACK_ID))
    audio = os.path.join(tracks, TRACK_ID, "audio.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", audio, "synth", "1", "sine",
                    "440"], check=True)
    t = {"id": TRACK_ID, "createdAt": 1700000000000, "updatedAt": 1700000000000, "name": "One",
         "prompt": "p", "lyrics": None, "requestedDurationSec": 1, "durationSec": 1,
         "filePath": audio, "format": "wav", "preset": None, "enginePluginId": "ace-step",
         "enginePluginVersion": "1.2.3", "generationJobId": "j", "seed": 1, "config": {},
         "rating": 0, "tags": [], "coverPath": None}
    with open(os.path.join(tracks, "library.json"), "w") as f:
        json.dump({"version": 1, "tracks": [t], "folders": [], "prompts": []}, f)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def main():
    work = tempfile.mkdtemp(prefix="vorel-gesture-bench-")
    secret = os.urandom(32).hex()
    tracks = os.path.join(work, "tracks")
    make_track(tracks)
    env = dict(os.environ, VOREL_TEST_SHELL_SECRET=secret, VOREL_TRACKS_DIR=tracks)
    env.pop("DISPLAY", None)
    p = subprocess.Popen([HOST, "--headless", "--profile-dir", os.path.join(work, "profile")],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         start_new_session=True)
    try:
        hs = json.loads(p.stdout.readline())
        port = int(hs["url"].rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port)
        shell = {"x-vorel-shell": secret, "content-type": "application/json"}

        def post(path, body, headers):
            conn.request("POST", path, body=json.dumps(body), headers=headers)
            r = conn.getresponse()
            return json.loads(r.read())

        hello = post("/v1/shell/hello", {"shell": "bench", "shellVersion": "1", "platform": "linux",
                                         "webview": "none", "gestures": ["reveal"]}, shell)
        shell["x-vorel-shell-session"] = hello["data"]["shellSession"]
        verb = {"authorization": "Bearer " + hs["token"], "content-type": "application/json"}

        def gesture_pair():
            grant = post("/v1/shell/gesture", {"channel": "library:reveal", "args": [TRACK_ID]}, shell)
            answer = post("/v1/shell/gesture/" + grant["gestureId"], {"outcome": "done"}, shell)
            assert answer == {"ok": True, "data": None}, answer

        def plain_pair():
            for _ in range(2):
                r = post("/v1/ipc/update:get-status", [], verb)
                assert r.get("ok") is not None, r

        for _ in range(50):  # warm-up: library start, first connections
            gesture_pair()
            plain_pair()
        a, b = [], []
        for _ in range(COUNT):
            t0 = time.perf_counter()
            gesture_pair()
            t1 = time.perf_counter()
            plain_pair()
            t2 = time.perf_counter()
            a.append((t1 - t0) * 1000)
            b.append((t2 - t1) * 1000)
        print("library:reveal begin + report : median %.3f ms, p99 %.3f ms" %
              (statistics.median(a), pct(a, 0.99)))
        print("two update:get-status calls   : median %.3f ms, p99 %.3f ms" %
              (statistics.median(b), pct(b, 0.99)))
        diff = statistics.median(a) - statistics.median(b)
        print("difference of the medians     : %.3f ms (aim: at most 1 ms) %s" %
              (diff, "ok" if diff <= 1.0 else "ABOVE"))
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        shutil.rmtree(work, ignore_errors=True)


main()
