#!/usr/bin/python3
"""A stand-in stem separator sidecar speaking transform protocol version 2,
with fault switches, for tests and benchmarks. Standard library and sox.

Command line: the manifest's arguments, then --port N (last). Every request
without the session value (from the variable named by --session-env,
default VOREL_SESSION) in X-Vorel-Session gets 401.

The split writes <role>.wav per stem with sox: complementary bands (bass
below 250 Hz, other to 1.5 kHz, vocals to 5 kHz, drums above), each the
difference of two neighbouring sinc low-passes computed in 32-bit float and
written in the input's rate, channels and format, so the stems add back to
the input within a few LSB.

Faults: --fault NAME (repeatable), names in FAULTS below.
--fault-file PATH lists more fault names, read at every request.
--count-file PATH is rewritten after every request with the counts per
route and the last start body.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

FAULTS = {
    # GET /health
    "health-503", "health-not-ok", "health-v1", "health-seven-stems", "health-prefixed",
    "health-auto", "health-hang", "health-huge",
    # POST /v2/transform
    "start-refused", "start-empty-200", "start-500-accepting", "start-other-jobid", "start-hang",
    # GET /v2/jobs/{id}
    "poll-404", "poll-not-json", "poll-bad-progress", "poll-099", "poll-empty-stage",
    "poll-error", "poll-cancelled", "done-upper-path", "done-folder-path", "done-repeated-role",
    "done-frames-0", "poll-hang", "exit-mid-job",
    # the staging folder
    "stage-undeclared", "stage-missing", "stage-44-bytes", "stage-link", "stage-48k",
    "stage-3-channels", "stage-longer", "stage-swap-link-after-done",
    # POST /v2/jobs/{id}/cancel
    "cancel-404", "cancel-hang",
    # timing: each step lasts 1.5 s, leaving time to act mid-split
    "slow",
}
BANDS = {1: [], 2: [1500], 3: [250, 1500], 4: [250, 1500, 5000],
         5: [250, 800, 1500, 5000], 6: [250, 800, 1500, 3000, 5000]}
# Low to high: which role takes which band.
BAND_ORDER = ["bass", "piano", "other", "guitar", "vocals", "drums"]


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--model", default="htdemucs")
    p.add_argument("--stems", default="vocals,drums,bass,other")
    p.add_argument("--steps", type=int, default=3)
    p.add_argument("--step-ms", type=int, default=50)
    p.add_argument("--silent-stem", action="append", default=[])
    p.add_argument("--notice")
    p.add_argument("--count-file")
    p.add_argument("--finish-before-first-poll", action="store_true")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--fault-file")
    p.add_argument("--grandchild", action="store_true")
    p.add_argument("--crash-after-ms", type=int)
    p.add_argument("--ignore-sigterm", action="store_true")
    args, _unknown = p.parse_known_args()
    for f in args.fault:
        if f not in FAULTS:
            p.error(f"unknown fault {f}")
    args.stems = [s for s in args.stems.split(",") if s]
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
class Faults:
    """The switches, plus the names listed in --fault-file, read afresh at
    every request (one stand-in can then serve a table of fault rows)."""

    def names(self):
        out = set(ARGS.fault)
        if ARGS.fault_file:
            try:
                with open(ARGS.fault_file) as f:
                    out |= {n.strip() for n in f.read().split() if n.strip() in FAULTS}
            except OSError:
                pass
        return out

    def __contains__(self, name):
        return name in self.names()


FAULT = Faults()
LOCK = threading.Lock()
JOBS = {}
COUNTS = {"GET /health": 0, "POST /v2/transform": 0, "GET /v2/jobs/{id}": 0,
          "POST /v2/jobs/{id}/cancel": 0, "lastStart": None}


def write_counts():
    if not ARGS.count_file:
        return
    tmp = ARGS.count_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(COUNTS, f)
    os.replace(tmp, ARGS.count_file)


def count(route, body=None):
    with LOCK:
        COUNTS[route] += 1
        if body is not None:
            COUNTS["lastStart"] = body
        write_counts()


def sox(*args):
    subprocess.run(["sox", "-D", "-V1", *args], check=True, capture_output=True)


def soxi(flag, path):
    return subprocess.run(["soxi", flag, path], check=True, capture_output=True,
                          text=True).stdout.strip()


def stats(*args):
    """RMS and peak level in dB of what the sox arguments give."""
    out = subprocess.run(["sox", "-D", "-V1", *args, "-n", "stats"], capture_output=True,
                         text=True).stderr
    def level(name):
        m = re.search(name + r"\s+(\S+)", out)
        if not m or m.group(1) in ("-inf", "inf", "nan"):
            return -200.0
        return max(-200.0, min(60.0, float(m.group(1))))
    return level("Pk lev dB"), level("RMS lev dB")


def split(job):
    src, staging = job["audio"], job["staging"]
    rate, chans, bits = soxi("-r", src), soxi("-c", src), soxi("-b", src)
    enc = ["-e", "floating-point"] if soxi("-e", src).startswith("Floating") else ["-e", "signed-integer"]
    fmt = ["-r", rate, "-c", chans, "-b", bits, *enc]
    tmp = tempfile.mkdtemp(prefix="stem-standin-")
    try:
        roles = [r for r in BAND_ORDER if r in ARGS.stems]
        edges = BANDS[len(roles)]
        lows = []
        for e in edges:
            p = os.path.join(tmp, f"lp{e}.wav")
            sox(src, "-e", "floating-point", "-b", "32", p, "sinc", f"-{e}")
            lows.append(p)
        bounds = [None] + lows + [src]
        for i, role in enumerate(roles):
            out = os.path.join(staging, f"{role}.wav")
            if role in ARGS.silent_stem:
                sox(src, *fmt, out, "vol", "0")
            elif bounds[i] is None:
                sox(bounds[i + 1], *fmt, out)
            else:
                sox("-m", "-v", "1", bounds[i + 1], "-v", "-1", bounds[i], *fmt, out)
        apply_staging_faults(job, rate, chans, bits, enc)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def apply_staging_faults(job, rate, chans, bits, enc):
    staging = job["staging"]
    first = os.path.join(staging, f"{ARGS.stems[0]}.wav")
    if "stage-undeclared" in FAULT:
        open(os.path.join(staging, "separator.log"), "w").write("log\n")
    if "stage-missing" in FAULT:
        os.unlink(first)
    if "stage-44-bytes" in FAULT:
        with open(first, "r+b") as f:
            f.truncate(44)
    if "stage-link" in FAULT:
        real = os.path.join(outside_dir(), os.path.basename(first) + ".real")
        os.rename(first, real)
        os.symlink(real, first)
    if "stage-48k" in FAULT:
        tmp = first + ".tmp.wav"
        sox(first, "-r", "48000", tmp)
        os.replace(tmp, first)
    if "stage-3-channels" in FAULT:
        tmp = first + ".tmp.wav"
        sox(first, "-c", "3", tmp, "remix", "1", "1", "1")
        os.replace(tmp, first)
    if "stage-longer" in FAULT:
        tmp = first + ".tmp.wav"
        sox(first, tmp, "pad", "0", "0.06")
        os.replace(tmp, first)


def done_state(job):
    outputs = []
    for role in ARGS.stems:
        path = os.path.join(job["staging"], f"{role}.wav")
        pk, rms = stats(path) if os.path.exists(path) and os.path.getsize(path) > 44 else (-200.0, -200.0)
        outputs.append({"role": "stem." + role, "path": f"{role}.wav", "peakDb": pk, "rmsDb": rms})
    stems = [os.path.join(job["staging"], f"{r}.wav") for r in ARGS.stems]
    mix = []
    for s in stems:
        mix += ["-v", "1", s]
    residual = stats("-m", *mix, "-v", "-1", job["audio"])[1] if len(stems) > 0 else -200.0
    src = job["audio"]
    metrics = {"sampleRate": float(soxi("-r", src)), "frames": float(soxi("-s", src)),
               "seconds": float(soxi("-D", src)), "residualDb": residual,
               "computeMs": job["computeMs"]}
    if "done-upper-path" in FAULT:
        outputs[0]["path"] = outputs[0]["path"].upper()
    if "done-folder-path" in FAULT:
        outputs[0]["path"] = "sub/" + outputs[0]["path"]
    if "done-repeated-role" in FAULT and len(outputs) > 1:
        outputs[1]["role"] = outputs[0]["role"]
    if "done-frames-0" in FAULT:
        metrics["frames"] = 0
    return {"status": "done", "progress": 1, "stage": "done", "backend": "cpu",
            "outputs": outputs, "metrics": metrics}


def run_job(job):
    t0 = time.monotonic()
    stages = ["loading", "separating", "writing"]
    try:
        for i in range(max(ARGS.steps, 1)):
            if job["cancel"]:
                break
            stage = stages[min(i * len(stages) // max(ARGS.steps, 1), 2)]
            with LOCK:
                job["state"] = {"status": "running", "progress": round((i + 1) / (ARGS.steps + 2), 3),
                                "stage": stage, "backend": "cpu"}
            if i == 0:
                split(job)
            time.sleep(1.5 if "slow" in FAULT else ARGS.step_ms / 1000)
        with LOCK:
            cancelled = job["cancel"]
        if cancelled:
            state = {"status": "cancelled", "progress": 0.5}
        else:
            state = done_state(job)
            # The levels and the residual are the separator's work too.
            state["metrics"]["computeMs"] = round((time.monotonic() - t0) * 1000, 3)
            if ARGS.notice:
                state["notice"] = ARGS.notice
        with LOCK:
            job["state"] = state
    except Exception as e:  # the job reports what went wrong
        with LOCK:
            job["state"] = {"status": "error", "progress": 0, "error": str(e)[:400] or "split failed"}


def check_start(body):
    keys = ["protocolVersion", "jobId", "transform", "input", "stagingDir", "config"]
    if not isinstance(body, dict) or list(body.keys()) != keys:
        return "members must be " + ",".join(keys)
    if body["protocolVersion"] != 2:
        return "protocolVersion must be 2"
    jid = body["jobId"]
    if not isinstance(jid, str) or not re.fullmatch(r"[A-Za-z0-9_-]{1,64}", jid):
        return "jobId must be a short id"
    if body["transform"] != "stem-split":
        return "transform must be stem-split"
    inp = body["input"]
    if not isinstance(inp, dict) or list(inp.keys()) != ["audioPath", "sourceSha256"]:
        return "input members must be audioPath,sourceSha256"
    try:
        with open(inp["audioPath"], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    except OSError as e:
        return "audioPath is not readable: " + e.strerror
    if digest != inp["sourceSha256"]:
        return "sourceSha256 does not match audioPath"
    st = body["stagingDir"]
    if not isinstance(st, str) or not os.path.isdir(st) or os.listdir(st):
        return "stagingDir must be an existing empty folder"
    cfg = body["config"]
    if not isinstance(cfg, dict) or cfg.get("backend") not in ("auto", "gpu", "cpu"):
        return "config.backend must be auto, gpu or cpu"
    return None


def outside_dir():
    """Where link targets go: beside the count file, else a fresh temporary
    folder; never inside the track's stems folder."""
    if ARGS.count_file:
        return os.path.dirname(os.path.abspath(ARGS.count_file))
    return tempfile.mkdtemp(prefix="stem-standin-")


def hang():
    while True:
        time.sleep(3600)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send_body(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if SESSION and self.headers.get("X-Vorel-Session") == SESSION:
            return True
        self.send_body(401, json.dumps({"error": "unauthorised"}))
        return False

    def do_GET(self):
        if not self.authorised():
            return
        path = self.path.split("?")[0]
        if path == "/health":
            count("GET /health")
            return self.health()
        if path.startswith("/v2/jobs/"):
            count("GET /v2/jobs/{id}")
            return self.poll(unquote(path[len("/v2/jobs/"):]))
        self.send_body(404, json.dumps({"error": "not found"}))

    def health(self):
        if "health-hang" in FAULT:
            hang()
        body = {"ok": True, "protocolVersion": 2, "model": ARGS.model, "stems": ARGS.stems,
                "backends": ["cpu"]}
        status = 200
        if "health-503" in FAULT:
            status = 503
        if "health-not-ok" in FAULT:
            body["ok"] = False
        if "health-v1" in FAULT:
            body["protocolVersion"] = 1
        if "health-seven-stems" in FAULT:
            body["stems"] = ["vocals", "drums", "bass", "other", "guitar", "piano", "vocals"]
        if "health-prefixed" in FAULT:
            body["stems"] = ["stem.vocals"]
        if "health-auto" in FAULT:
            body["backends"] = ["auto"]
        if "health-huge" in FAULT:
            body["pad"] = "x" * (70 * 1024)
        self.send_body(status, json.dumps(body))

    def poll(self, jid):
        if "poll-hang" in FAULT:
            hang()
        with LOCK:
            job = JOBS.get(jid)
            if job:
                job["polls"] += 1
                state = dict(job["state"])
        if not job or "poll-404" in FAULT:
            return self.send_body(404, json.dumps({"error": "unknown job"}))
        if "exit-mid-job" in FAULT and job["polls"] >= 2:
            os._exit(3)
        if "poll-not-json" in FAULT:
            return self.send_body(200, "<html>no</html>", "text/html")
        if state["status"] in ("queued", "running"):
            if "poll-bad-progress" in FAULT:
                state["progress"], state["stage"] = 1.5, "s" * 40
            if "poll-099" in FAULT:
                state["progress"] = 0.99
            if "poll-empty-stage" in FAULT:
                state["stage"] = ""
        if "poll-error" in FAULT and job["polls"] >= 2:
            state = {"status": "error", "progress": 0.5, "error": "the model ran out of memory"}
        if "poll-cancelled" in FAULT and job["polls"] >= 2:
            state = {"status": "cancelled", "progress": 0.5}
        if state["status"] == "done" and "stage-swap-link-after-done" in FAULT and not job.get("swapped"):
            first = os.path.join(job["staging"], f"{ARGS.stems[0]}.wav")
            real = os.path.join(outside_dir(), "swapped.wav")
            os.rename(first, real)
            os.symlink(real, first)
            job["swapped"] = True
        state["protocolVersion"] = 2
        state["jobId"] = jid
        self.send_body(200, json.dumps(state))

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path == "/v2/transform":
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            count("POST /v2/transform", body)
            return self.start(body)
        m = re.fullmatch(r"/v2/jobs/([^/]+)/cancel", path)
        if m:
            count("POST /v2/jobs/{id}/cancel")
            if "cancel-hang" in FAULT:
                hang()
            jid = unquote(m.group(1))
            with LOCK:
                job = JOBS.get(jid)
                if job:
                    job["cancel"] = True
            if not job or "cancel-404" in FAULT:
                return self.send_body(404, json.dumps({"error": "unknown job"}))
            return self.send_body(200, json.dumps({"protocolVersion": 2, "jobId": jid}))
        self.send_body(404, json.dumps({"error": "not found"}))

    def start(self, body):
        received = time.monotonic()  # checking the request is the separator's time too
        if "start-hang" in FAULT:
            hang()
        jid = body.get("jobId") if isinstance(body, dict) else None
        if "start-empty-200" in FAULT:
            return self.send_body(200, b"")
        if "start-refused" in FAULT:
            return self.send_body(200, json.dumps({"protocolVersion": 2, "jobId": jid,
                                                   "accepted": False, "error": "no GPU memory"}))
        problem = check_start(body)
        if problem:
            return self.send_body(400, json.dumps({"protocolVersion": 2, "jobId": jid,
                                                   "accepted": False, "error": problem}))
        job = {"audio": body["input"]["audioPath"], "staging": body["stagingDir"], "cancel": False,
               "polls": 0, "computeMs": 0, "state": {"status": "queued", "progress": 0,
                                                     "stage": "queued"}}
        with LOCK:
            JOBS[jid] = job
        if ARGS.finish_before_first_poll:
            split(job)
            state = done_state(job)
            state["metrics"]["computeMs"] = round((time.monotonic() - received) * 1000, 3)
            job["state"] = state
        else:
            threading.Thread(target=run_job, args=(job,), daemon=True).start()
        answer_id = jid + "x" if "start-other-jobid" in FAULT else jid
        status = 500 if "start-500-accepting" in FAULT else 200
        self.send_body(status, json.dumps({"protocolVersion": 2, "jobId": answer_id,
                                           "accepted": True}))


def main():
    if ARGS.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if ARGS.grandchild:
        if os.fork() == 0:
            os.closerange(3, 1 << 16)
            hang()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ARGS.crash_after_ms is not None:
        def crash():
            time.sleep(ARGS.crash_after_ms / 1000)
            os._exit(3)
        threading.Thread(target=crash, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
