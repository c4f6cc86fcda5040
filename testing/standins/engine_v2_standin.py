#!/usr/bin/python3
"""A stand-in engine-v2 sidecar: the loopback health route, the live
descriptor and the job protocol (post, poll, cancel) of an engine-v2 engine,
writing real WAV files into the staging folder it is told. Fault switches
for tests; --answer-delay-ms and --done-at-first-poll for the benchmark.
Standard library only.

Command line: the manifest's arguments, then --port N (last). The session
value comes from the variable named by --session-env (default
VOREL_SESSION); every request without it in X-Vorel-Session gets 401.
"""
import argparse
import json
import math
import os
import signal
import struct
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--descriptor", required=True)
    p.add_argument("--count-file")
    p.add_argument("--recipe-file", help="writes each received job body here")
    p.add_argument("--preview", action="store_true")
    p.add_argument("--answer-delay-ms", type=int, default=0)
    p.add_argument("--done-at-first-poll", action="store_true")
    p.add_argument("--descriptor-fault", choices=[
        "other-family", "broaden", "size-131072", "size-131073", "not-json", "delay-6s"])
    # "held": the job is answered only once the file <count file>.release exists.
    p.add_argument("--post-fault", choices=["null", "empty-object", "empty-string", "number", "503", "hang",
                                            "held"])
    p.add_argument("--poll-fault", choices=[
        "extra-key", "done-at-0.9", "no-mix", "parent", "absolute", "symlink-file", "symlink-dir",
        "size-256m", "size-256m-plus-1", "running-forever", "big-answer", "die", "error"])
    p.add_argument("--cancel-fault", choices=["404", "hang"])
    p.add_argument("--ignore-sigterm", action="store_true")
    p.add_argument("--crash-after-ms", type=int)
    p.add_argument("--grandchild", action="store_true")
    args, _unknown = p.parse_known_args()
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
LOCK = threading.Lock()
COUNTS = {}
JOBS = {}  # engine job id -> {"polls": n, "cancelled": bool, "staging": path, "seconds": s}
NEXT_JOB = [0]
HANG = threading.Event()  # never set: requests that must not answer wait on it

RECIPE_KEYS = ["protocolVersion", "operation", "providerId", "pluginVersion", "descriptorHash",
               "profileId", "prompt", "lyrics", "inputs", "targetDurationSec", "regions", "common",
               "advanced", "adapters", "seed"]


def count(key):
    with LOCK:
        COUNTS[key] = COUNTS.get(key, 0) + 1
        if ARGS.count_file:
            tmp = ARGS.count_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump(COUNTS, f)
            os.replace(tmp, ARGS.count_file)


def write_wav(path, seconds, rate=8000):
    frames = int(round(seconds * rate))
    data = bytearray()
    for i in range(frames):
        data += struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate)))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + bytes(data))


def check_recipe(recipe):
    """Key order and the bounds the Core must keep; a text on failure."""
    if not isinstance(recipe, dict):
        return "recipe is not an object"
    keys = list(recipe.keys())
    order = [RECIPE_KEYS.index(k) if k in RECIPE_KEYS else -1 for k in keys]
    if -1 in order or order != sorted(order):
        return "recipe keys out of order: " + ",".join(keys)
    for k in RECIPE_KEYS[:6] + ["inputs"]:
        if k not in recipe:
            return "recipe lacks " + k
    h = recipe["descriptorHash"]
    if len(h) != 64 or any(c not in "0123456789abcdef" for c in h):
        return "bad descriptorHash"
    if "prompt" in recipe and not 1 <= len(recipe["prompt"].encode()) <= 16384:
        return "bad prompt"
    if "lyrics" in recipe and not 1 <= len(recipe["lyrics"].encode()) <= 32768:
        return "bad lyrics"
    d = recipe.get("targetDurationSec")
    if d is not None and not 1 <= d <= 3600:
        return "bad targetDurationSec"
    s = recipe.get("seed")
    if s is not None and not (isinstance(s, int) and 0 <= s <= 4294967295):
        return "bad seed"
    return None


def descriptor_body():
    with open(ARGS.descriptor, "rb") as f:
        raw = f.read()
    fault = ARGS.descriptor_fault
    if fault in (None, "delay-6s"):
        if fault == "delay-6s":
            time.sleep(6)
        return raw
    doc = json.loads(raw)
    if fault == "other-family":
        doc["engineFamily"] = doc["engineFamily"] + "-other"
        return json.dumps(doc).encode()
    if fault == "broaden":
        doc["operations"][0]["cancellation"] = True
        doc["operations"][0]["seed"] = "uint32"
        doc["operations"][0]["prompt"]["maxBytes"] = 16384
        doc["phases"] = doc["phases"] + ["extra"]
        return json.dumps(doc).encode()
    if fault == "not-json":
        return b"{not json"
    size = 131072 if fault == "size-131072" else 131073
    compact = json.dumps(doc, separators=(",", ":")).encode()
    return compact + b" " * (size - len(compact))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes: with Nagle on, the body of an answer
    # on a kept-alive connection waits for the client's delayed ACK (40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def send_body(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        if ARGS.answer_delay_ms:
            time.sleep(ARGS.answer_delay_ms / 1000)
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

    def job_of(self, raw):
        """The engine job id from the raw path piece; it must arrive encoded."""
        for jid in JOBS:
            n = jid[2:-2]
            if raw == "j%2F" + n + "%20x":
                return jid
        return None

    def do_GET(self):
        if not self.authorised():
            return
        path = self.path
        if path == "/health":
            count("GET /health")
            return self.send_body(200, json.dumps({"ok": True}))
        if path == "/v2/descriptor":
            count("GET /v2/descriptor")
            return self.send_body(200, descriptor_body())
        if path.startswith("/v2/jobs/"):
            count("GET /v2/jobs/{id}")
            jid = self.job_of(path[len("/v2/jobs/"):])
            if jid is None:
                return self.send_body(404, json.dumps({"error": "unknown job"}))
            return self.poll(jid)
        self.send_body(404, json.dumps({"error": "not found"}))

    def poll(self, jid):
        job = JOBS[jid]
        job["polls"] += 1
        state = {"protocolVersion": 2, "jobId": jid}
        fault = ARGS.poll_fault
        if fault == "die":
            os._exit(7)
        if job["cancelled"]:
            state.update(status="cancelled", progress=0)
            return self.send_body(200, json.dumps(state))
        if fault == "big-answer":
            state.update(status="running", progress=0.1, pad="x" * (2 << 20))
            return self.send_body(200, json.dumps(state))
        final = 1 if ARGS.done_at_first_poll else 3
        if fault == "running-forever" or job["polls"] < final:
            queued = job["polls"] == 1 and fault != "running-forever"
            state.update(status="queued" if queued else "running", progress=0 if queued else 0.5)
            if not queued:
                state["phase"] = "render"
            return self.send_body(200, json.dumps(state))
        if fault == "error":
            state.update(status="error", progress=0.5, error={"code": "oom", "message": "out of memory"})
            return self.send_body(200, json.dumps(state))
        staging = job["staging"]
        outputs = [{"role": "mix", "path": "mix.wav"}]
        state.update(status="done", progress=1, phase="render")
        if fault == "extra-key":
            state["extra"] = True
        elif fault == "done-at-0.9":
            state["progress"] = 0.9
        elif fault == "no-mix":
            outputs = [{"role": "preview", "path": "mix.wav"}]
        elif fault == "parent":
            outputs = [{"role": "mix", "path": "../x.wav"}]
        elif fault == "absolute":
            outputs = [{"role": "mix", "path": os.path.join(staging, "mix.wav")}]
        elif fault == "symlink-file":
            os.symlink("mix.wav", os.path.join(staging, "link.wav"))
            outputs = [{"role": "mix", "path": "link.wav"}]
        elif fault == "symlink-dir":
            outside = tempfile.mkdtemp(prefix="standin-outside-")
            write_wav(os.path.join(outside, "mix.wav"), 1)
            os.symlink(outside, os.path.join(staging, "sub"))
            outputs = [{"role": "mix", "path": "sub/mix.wav"}]
        elif fault in ("size-256m", "size-256m-plus-1"):
            size = 268435456 + (1 if fault == "size-256m-plus-1" else 0)
            with open(os.path.join(staging, "big.wav"), "wb") as f:
                f.truncate(size)
            outputs = [{"role": "mix", "path": "big.wav"}]
        if ARGS.preview and fault is None:
            outputs.append({"role": "preview", "path": "preview.wav"})
        state["outputs"] = outputs
        self.send_body(200, json.dumps(state))

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/v2/jobs":
            count("POST /v2/jobs")
            return self.post_job(body)
        if path.startswith("/v2/jobs/") and path.endswith("/cancel"):
            count("POST /v2/jobs/{id}/cancel")
            if ARGS.cancel_fault == "hang":
                HANG.wait()
            if ARGS.cancel_fault == "404":
                return self.send_body(404, json.dumps({"error": "no"}))
            jid = self.job_of(path[len("/v2/jobs/"):-len("/cancel")])
            if jid is None:
                return self.send_body(404, json.dumps({"error": "unknown job"}))
            JOBS[jid]["cancelled"] = True
            return self.send_body(200, json.dumps({}))
        self.send_body(404, json.dumps({"error": "not found"}))

    def post_job(self, body):
        try:
            doc = json.loads(body)
            recipe, staging = doc["recipe"], doc["staging"]
        except Exception:
            return self.send_body(400, json.dumps({"error": "bad body"}))
        if ARGS.recipe_file:
            with open(ARGS.recipe_file, "w") as f:
                f.write(body.decode())
        problem = check_recipe(recipe)
        if problem:
            return self.send_body(400, json.dumps({"error": problem}))
        fault = ARGS.post_fault
        if fault == "hang":
            HANG.wait()
        if fault == "held":
            while not os.path.exists(ARGS.count_file + ".release"):
                time.sleep(0.01)
        if fault == "503":
            return self.send_body(503, json.dumps({"error": "busy"}))
        seconds = recipe.get("targetDurationSec", 5)
        write_wav(os.path.join(staging, "mix.wav"), seconds)
        if ARGS.preview:
            write_wav(os.path.join(staging, "preview.wav"), min(seconds, 2))
        with LOCK:
            NEXT_JOB[0] += 1
            jid = "j/%d x" % NEXT_JOB[0]
            JOBS[jid] = {"polls": 0, "cancelled": False, "staging": staging, "seconds": seconds}
        answers = {"null": "null", "empty-object": "{}", "empty-string": '{"jobId":""}',
                   "number": '{"jobId":7}'}
        if fault in answers:
            return self.send_body(200, answers[fault])
        self.send_body(200, json.dumps({"jobId": jid}))


def main():
    if ARGS.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if ARGS.grandchild:
        if os.fork() == 0:
            os.closerange(3, 1 << 16)
            while True:
                time.sleep(3600)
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
