#!/usr/bin/python3
"""library:list over curl on a 10,000-track library whose processor store
holds facts for every track (10,000 jobs and 20,000 results, a tempo and a
key per track), beside the same call on the same library with an empty
processor store. Both Cores run at once; the calls alternate.

  /usr/bin/python3 bench/processors/library_list_bench.py build/bin/vorel [runs]

Target: median with facts at most 1.25 times the median without.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
DSP = "tq.vorel.builtin.dsp"


def store(track_ids):
    settings = {"defaults": {"bpm-detect": DSP, "key-detect": DSP}, "providers": [],
                "acknowledgements": {}}
    jobs, results = [], []
    for i, t in enumerate(track_ids):
        sha = "%064x" % i
        jobs.append({"id": "job-%d" % i, "trackId": t, "capabilities": ["bpm-detect", "key-detect"],
                     "pluginId": DSP, "pluginVersion": "1.0.0", "status": "done", "attempts": 1,
                     "progress": 1, "sourceSha256": sha, "config": {}, "configHash": "%064x" % 7,
                     "createdAt": 1700000000000 + i, "updatedAt": 1700000001234 + i})
        common = {"trackId": t, "pluginId": DSP, "pluginVersion": "1.0.0", "resultSchema": 1,
                  "sourceSha256": sha, "configHash": "%064x" % 7, "computedAt": 1700000002000 + i,
                  "computeMs": 120.25}
        results.append(dict(common, capability="bpm-detect",
                            value={"schemaVersion": 1, "bpm": 90 + i % 60, "confidence": 0.75,
                                   "alternatives": [{"bpm": 45 + i % 30, "confidence": 0.5}]}))
        results.append(dict(common, capability="key-detect",
                            value={"schemaVersion": 1, "pitchClass": "A", "mode": "minor",
                                   "confidence": 0.5, "alternatives": []}))
    return {"version": 2, "settings": settings, "jobs": jobs, "results": results, "benchmarks": []}


class Core:
    def __init__(self, program, tracks, profile):
        env = dict(os.environ, VOREL_TRACKS_DIR=tracks)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([program, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        hs = json.loads(self.proc.stdout.readline())
        self.url, self.token = hs["url"], hs["token"]

    def list(self, out="/dev/null"):
        t0 = time.perf_counter()
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
                            "-H", "authorization: Bearer " + self.token, "--data", "[]", "-o", out,
                            "-w", "%{http_code}", self.url + "/v1/ipc/library:list"],
                           capture_output=True, text=True, check=True)
        if r.stdout != "200":
            raise SystemExit("library:list answered " + r.stdout)
        return (time.perf_counter() - t0) * 1000.0

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    work = tempfile.mkdtemp(prefix="vorel-processors-list-bench-")
    cores = []
    try:
        sides = {}
        for name in ("facts", "empty"):
            tracks = os.path.join(work, name, "tracks")
            subprocess.run(["/usr/bin/node", os.path.join(top, "testing", "library", "gen_library.js"),
                            tracks, "10000", "11"], check=True)
            with open(os.path.join(tracks, "library.json")) as f:
                ids = [t["id"] for t in json.load(f)["tracks"]]
            data = os.path.join(work, name, "p", "Vorel")
            os.makedirs(data)
            doc = store(ids if name == "facts" else [])
            with open(os.path.join(data, "processor-jobs.json"), "w") as f:
                json.dump(doc, f, indent=1)
            sides[name] = (tracks, os.path.join(work, name, "p"), len(doc["results"]))
        for name in ("facts", "empty"):
            cores.append(Core(program, sides[name][0], sides[name][1]))
        # The processor host starts after the library: wait for its facts.
        listing = os.path.join(work, "listing.json")
        for _ in range(300):
            cores[0].list(listing)
            with open(listing) as f:
                answer = json.load(f)["data"]
            with_facts = sum(1 for t in answer if "detected" in t)
            if with_facts:
                break
            time.sleep(0.1)
        cores[1].list()
        cores[1].list()
        times = {"facts": [], "empty": []}
        for i in range(runs):
            # Alternate which side goes first.
            order = [("facts", cores[0]), ("empty", cores[1])]
            for name, core in order if i % 2 == 0 else reversed(order):
                times[name].append(core.list())
    finally:
        for c in cores:
            c.stop()
        try:
            with open(os.path.join(sides["empty"][1], "Vorel", "processor-jobs.json")) as f:
                empty_jobs = len(json.load(f)["jobs"])
        except (OSError, ValueError, KeyError):
            empty_jobs = -1
        shutil.rmtree(work, ignore_errors=True)
    med = statistics.median
    f, e = med(times["facts"]), med(times["empty"])
    print(f"cpu: {kit.cpu_model()}")
    print(f"library:list, 10000 tracks, {runs} calls each: with facts ({sides['facts'][2]} results, "
          f"{with_facts} tracks detected) median {f:.1f} ms   empty processor store median {e:.1f} ms   "
          f"ratio {f / e:.2f} (at most 1.25); the empty store held {empty_jobs} jobs at the end")
    ok = with_facts == len(answer) and f <= 1.25 * e
    print("target met" if ok else "target missed")
    sys.exit(0 if ok else 1)


main()
