#!/usr/bin/python3
"""The library verbs on a generated 10,000-track library.json, beside node.

  /usr/bin/python3 bench/library/library_bench.py build/bin/vorel [runs]

Figures (median of `runs`, 15 by default):
  - the first library:list of a fresh Core (start-up step and the load of
    library.json included);
  - library:rate over curl, the durable save included, against node changing
    one rating of the parsed document and writing JSON.stringify(doc, null, 1)
    through a synced temporary file, a rename and a synced folder;
  - library:list over curl against node's JSON.stringify(JSON.parse(text)).
Targets: each median at most node's.

Then, when build/bin/vorel_library_import_bench exists: a generated take
(60 s, 48 kHz, stereo, 24-bit, made by sox) imported in-process into a
1,000-track library, against the sum, measured in the same run, of
`dd if=take.wav of=copy conv=fsync`, measure_output_level of the same bytes
and one synced save of the same library.json. Target: at most 1.25 times
that sum.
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


def curl(url, token, verb, args):
    t0 = time.perf_counter()
    out = subprocess.run(
        ["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
         "-H", f"authorization: Bearer {token}", "--data", json.dumps(args),
         "-o", "/dev/null", "-w", "%{http_code}", f"{url}/v1/ipc/{verb}"],
        capture_output=True, text=True, check=True)
    if out.stdout != "200":
        raise SystemExit(f"{verb} answered {out.stdout}")
    return (time.perf_counter() - t0) * 1000.0


def node(mode, path, runs):
    out = subprocess.run(["/usr/bin/node", os.path.join(here, "node_reference.js"), mode, path,
                          str(runs)], capture_output=True, text=True, check=True)
    return [float(x) for x in out.stdout.split()]


def import_figures(bench, runs):
    work = tempfile.mkdtemp(prefix="vorel-import-bench-")
    try:
        tracks = os.path.join(work, "tracks")
        subprocess.run(["/usr/bin/node", os.path.join(top, "testing", "library", "gen_library.js"),
                        tracks, "1000", "5"], check=True)
        take = os.path.join(work, "take.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "24", take,
                        "synth", "60", "sine", "220", "pinknoise", "gain", "-6"], check=True)
        doc = os.path.join(work, "copy.json")
        shutil.copyfile(os.path.join(tracks, "library.json"), doc)

        def median_of(*args):
            out = subprocess.run([bench, *args], capture_output=True, text=True, check=True)
            return float(out.stdout.split("median_ms=")[1])

        def dd_once():
            t0 = time.perf_counter()
            subprocess.run(["dd", f"if={take}", f"of={os.path.join(work, 'copy.wav')}",
                            "conv=fsync", "status=none"], check=True)
            return (time.perf_counter() - t0) * 1000.0

        dd = statistics.median([dd_once() for _ in range(runs)])
        level = median_of("level", take, str(runs))
        save = median_of("save", doc, str(runs))
        imported = median_of("import", tracks, take, str(runs))
        return os.path.getsize(take), imported, dd, level, save
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    work = tempfile.mkdtemp(prefix="vorel-library-bench-")
    try:
        tracks = os.path.join(work, "tracks")
        subprocess.run(["/usr/bin/node", os.path.join(top, "testing", "library", "gen_library.js"),
                        tracks, "10000", "11"], check=True)
        size = os.path.getsize(os.path.join(tracks, "library.json"))
        env = dict(os.environ, VOREL_TRACKS_DIR=tracks)
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([program, "--headless", "--profile-dir", os.path.join(work, "p")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            hs = json.loads(proc.stdout.readline())
            url, token = hs["url"], hs["token"]
            first = curl(url, token, "library:list", [])
            listing = subprocess.run(
                ["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
                 "-H", f"authorization: Bearer {token}", "--data", "[]",
                 f"{url}/v1/ipc/library:list"], capture_output=True, text=True, check=True)
            ids = [t["id"] for t in json.loads(listing.stdout)["data"]]
            rate = [curl(url, token, "library:rate", [ids[i % len(ids)], 1 if i % 2 else -1])
                     for i in range(runs)]
            lists = [curl(url, token, "library:list", []) for _ in range(runs)]
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        node_rate = node("rate", os.path.join(tracks, "library.json"), runs)
        node_list = node("list", os.path.join(tracks, "library.json"), runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    print(f"cpu: {kit.cpu_model()}")
    print(f"library.json: 10000 tracks, {size / 1e6:.1f} MB")
    print(f"first library:list (start-up and load): {first:.1f} ms")
    print(f"library:rate over curl: median {med(rate):.1f} ms   node save: median {med(node_rate):.1f} ms")
    print(f"library:list over curl: median {med(lists):.1f} ms   node parse+stringify: median {med(node_list):.1f} ms")
    ok = med(rate) <= med(node_rate) and med(lists) <= med(node_list)
    print("target met" if ok else "target missed")

    bench = os.path.join(os.path.dirname(program), "vorel_library_import_bench")
    if os.path.exists(bench):
        size, imported, dd, level, save = import_figures(bench, max(5, runs // 3))
        parts = dd + level + save
        print(f"import of a {size / 1e6:.1f} MB take into 1000 tracks: median {imported:.1f} ms   "
              f"dd conv=fsync {dd:.1f} + level {level:.1f} + synced save {save:.1f} = {parts:.1f} ms   "
              f"ratio {imported / parts:.2f}")
        print("import target met" if imported <= 1.25 * parts else "import target missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
