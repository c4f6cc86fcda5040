#!/usr/bin/python3
"""Stem benchmarks, each beside its reference in the same run.

  /usr/bin/python3 bench/stems/stems_bench.py [BUILD_DIR] [runs]

Split overhead: a 3-minute 44.1 kHz 16-bit stereo track split by the stem
separator stand-in (--finish-before-first-poll) through the stem test build
of the program (vorel_stem_harness), whose in-process job listener stamps
each published job. Per split: the listener's "done" stamp minus the time
the split was asked for, minus the stand-in's computeMs. Reference: M, the
measurement of the four stems (vorel_stems_bench stems), H, sha256_file of
the track twice and of each stem, F, `sync --data` of fresh copies of the
stems. Target: median overhead <= 1.25 * (M + H + F) + 100 ms.

Measurement: measure_stem_fds on four 5-minute 44.1 kHz 16-bit stereo stems
(drums a click track, three tonal) against measure_level_file on the same
files, one thread. Targets: at most 4x; peak RSS growth at most the largest
stem plus 128 MiB.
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
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
harness = os.path.join(build, "bin", "vorel_stem_harness")
bench = os.path.join(build, "bin", "vorel_stems_bench")
PLUGIN = "tq.bench.stems"


def sox(*args):
    subprocess.run(["sox", "-q", *args], check=True)


def tool(*args):
    out = subprocess.run([bench, *args], capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in (p.split("=") for p in out.split())}


def make_track(path, seconds, work):
    beats = seconds * 2
    sox("-n", "-r", "44100", "-c", "2", "-b", "16", f"{work}/click.wav", "synth", "0.015",
        "whitenoise", "gain", "-3", "pad", "0", "0.485", "repeat", str(beats - 1))
    sox("-n", "-r", "44100", "-c", "2", "-b", "16", f"{work}/chord.wav", "synth", str(seconds),
        "sine", "220", "sine", "261.63", "sine", "329.63", "gain", "-14")
    sox("-m", f"{work}/click.wav", f"{work}/chord.wav", path, "trim", "0", str(seconds))


class Core:
    def __init__(self, work):
        self.log = os.path.join(work, "listener.log")
        env = dict(os.environ, VOREL_TRACKS_DIR=os.path.join(work, "tracks"),
                   VOREL_PLUGINS_DIR=os.path.join(work, "plugins"),
                   VOREL_TEST_STEM_LISTENER_LOG=self.log)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([harness, "--headless", "--profile-dir", os.path.join(work, "p")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        hs = json.loads(self.proc.stdout.readline())
        self.url, self.token = hs["url"], hs["token"]

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
                            "-H", "authorization: Bearer " + self.token, "--data", json.dumps(list(args)),
                            self.url + "/v1/ipc/" + verb], capture_output=True, text=True, check=True)
        return json.loads(r.stdout)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def done_stamps(log):
    try:
        with open(log) as f:
            return [float(l.split()[3]) for l in f if l.startswith("done ")]
    except OSError:
        return []


def split_overhead(work):
    tracks = os.path.join(work, "tracks")
    os.makedirs(tracks)
    make_track(os.path.join(tracks, "Bench.wav"), 180, work)
    d = os.path.join(work, "plugins", PLUGIN, "1.0.0")
    os.makedirs(d)
    shutil.copy(os.path.join(top, "testing", "standins", "stem_separator_standin.py"), d)
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump({"id": PLUGIN, "name": "Bench Separator", "version": "1.0.0", "kind": "processor",
                   "hostMinVersion": "0.0.1", "capabilities": ["stem-split"], "assets": [],
                   "license": "MIT", "author": {"name": "b"},
                   "executable": {"bin": "stem_separator_standin.py",
                                  "args": ["--finish-before-first-poll"]}}, f)
    with open(os.path.join(work, "plugins", PLUGIN, "current.txt"), "w") as f:
        f.write("1.0.0\n")
    core = Core(work)
    overheads, walls, computes = [], [], []
    try:
        for _ in range(200):
            snap = core.call("stems:snapshot").get("data") or {}
            if snap.get("providers") and snap["providers"][0]["ready"]:
                break
            time.sleep(0.1)
        track = core.call("library:list")["data"][0]["id"]
        folder = os.path.join(tracks, track)
        keep = os.path.join(work, "kept")
        for i in range(runs):
            before = len(done_stamps(core.log))
            t0 = time.time() * 1000.0
            core.call("stems:split", track)
            while len(done_stamps(core.log)) == before:
                time.sleep(0.005)
            wall = done_stamps(core.log)[-1] - t0
            view = core.call("stems:track", track)["data"]
            if view["job"]["status"] != "done":
                raise SystemExit("split failed: %r" % view["job"])
            set_id = view["sets"][0]["id"]
            rec_path = os.path.join(folder, "stems", set_id, "set.v1.json")
            with open(rec_path) as f:
                rec = json.load(f)
            walls.append(wall)
            computes.append(rec["computeMs"])
            overheads.append(wall - rec["computeMs"])
            if i == runs - 1:
                shutil.copytree(os.path.join(folder, "stems", set_id), keep)
            core.call("stems:remove", track, set_id)
    finally:
        core.stop()

    audio = os.path.join(folder, "audio.wav")
    files = [(s["role"].split(".", 1)[1], os.path.join(keep, s["file"])) for s in rec["files"]]
    m, h, fsync = [], [], []
    for i in range(runs):
        m.append(tool("stems", *[f"{r}={p}" for r, p in files])["seconds"] * 1000)
        h.append(tool("sha256", audio, audio, *[p for _, p in files])["seconds"] * 1000)
        copies = []
        for r, p in files:
            c = os.path.join(work, f"copy-{i}-{r}.wav")
            shutil.copyfile(p, c)
            copies.append(c)
        t0 = time.perf_counter()
        subprocess.run(["sync", "--data", *copies], check=True)
        fsync.append((time.perf_counter() - t0) * 1000)
        for c in copies:
            os.unlink(c)
    med = statistics.median
    ref = med(m) + med(h) + med(fsync)
    limit = 1.25 * ref + 100
    print(f"split overhead, 3-minute track, {runs} splits: median {med(overheads):.1f} ms "
          f"(wall {med(walls):.1f} ms, stand-in computeMs {med(computes):.1f} ms)")
    print(f"  reference: M measure {med(m):.1f} ms + H sha256 {med(h):.1f} ms + F sync --data "
          f"{med(fsync):.1f} ms = {ref:.1f} ms; limit 1.25 x + 100 = {limit:.1f} ms")
    ok = med(overheads) <= limit
    print("  target met" if ok else "  target missed")
    return ok


def measurement(work):
    d = os.path.join(work, "measure")
    os.makedirs(d)
    secs = 300
    drums = os.path.join(d, "drums.wav")
    sox("-n", "-r", "44100", "-c", "2", "-b", "16", drums, "synth", "0.015", "whitenoise", "gain",
        "-3", "pad", "0", "0.485", "repeat", str(secs * 2 - 1))
    tonal = []
    for name, notes in (("vocals", ["440", "554.37"]), ("bass", ["55", "82.41"]),
                        ("other", ["261.63", "329.63", "392"])):
        p = os.path.join(d, f"{name}.wav")
        args = []
        for n in notes:
            args += ["sine", n]
        sox("-n", "-r", "44100", "-c", "2", "-b", "16", p, "synth", str(secs), *args, "gain", "-12")
        tonal.append((name, p))
    files = [("drums", drums)] + tonal
    paths = [p for _, p in files]
    subprocess.run(["cat", *paths], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    stems, level = [], []
    for _ in range(3):
        stems.append(tool("stems", *[f"{r}={p}" for r, p in files]))
        level.append(tool("level", *paths))
    s = statistics.median(x["seconds"] for x in stems)
    l = statistics.median(x["seconds"] for x in level)
    growth = max(x["peak_rss_after_kib"] - x["peak_rss_before_kib"] for x in stems)
    largest = max(os.path.getsize(p) for p in paths) / 1024
    limit = largest + 128 * 1024
    print(f"measurement of four 5-minute stems: measure_stem_fds {s * 1000:.0f} ms   "
          f"measure_level_file {l * 1000:.0f} ms   ratio {s / l:.2f} (at most 4)")
    print(f"  peak RSS growth {growth:.0f} KiB (limit: largest stem {largest:.0f} KiB + 128 MiB = {limit:.0f} KiB)")
    ok = s / l <= 4 and growth <= limit
    print("  target met" if ok else "  target missed")
    return ok


def main():
    for p in (harness, bench):
        if not os.path.exists(p):
            raise SystemExit(f"build {os.path.basename(p)} first ({p})")
    print(f"cpu: {kit.cpu_model()}")
    work = tempfile.mkdtemp(prefix="vorel-stems-bench-")
    try:
        a = split_overhead(work)
        b = measurement(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if a and b else 1)


main()
