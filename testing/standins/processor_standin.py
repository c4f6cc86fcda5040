#!/usr/bin/python3
"""A stand-in analysis processor sidecar speaking processor protocol version 1,
with fault switches, for tests. Standard library only.

Command line: the manifest's arguments, then --port N (last). Every request
without the session value (from the variable named by --session-env,
default VOREL_SESSION) in X-Vorel-Session gets 401.

It reads input.audioPath itself and refuses a start whose file does not hash
to input.sourceSha256. A job answers queued, then running with rising
progress for --polls-to-done polls, then done at progress 1 with one result
per requested capability (--bpm, --key PC:MODE). After a cancel the next
poll answers cancelled.

Faults: --fault NAME (repeatable) applies to every job; POST /debug/faults
with a JSON list of names sets the faults of the next POST /v1/process.
GET /debug/requests lists the requests received (method, raw path, body);
--count-file PATH is rewritten after every request with counts per route.
"""
import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOTES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
FAULTS = {
    # POST /v1/process
    "start-refused", "start-refused-no-error", "start-accepted-string", "start-version-2",
    "start-version-string", "start-version-float", "start-jobid-case", "start-503",
    "start-array", "start-204", "start-hang", "start-huge",
    # GET /v1/jobs/{id}
    "progress-1.5", "progress-negative", "progress-string", "progress-absent",
    "status-capital", "status-unknown", "done-early", "done-no-results", "results-bpm-0",
    "results-nine-alternatives", "results-flat-key", "results-duplicate-capability",
    "results-missing-capability", "error-state", "error-state-no-error", "cancelled-mid",
    "queued-mid", "running-forever", "poll-hang", "exit-mid-job", "poll-huge", "poll-204",
    "poll-jobid-other", "poll-version-2",
    # POST /v1/jobs/{id}/cancel
    "cancel-already-terminal", "cancel-unknown-job", "cancel-other-reason",
    "cancel-other-jobid", "cancel-hang", "cancel-204",
}


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--polls-to-done", type=int, default=2)
    p.add_argument("--bpm", type=float, default=120.0)
    p.add_argument("--key", default="A:minor")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--count-file")
    p.add_argument("--grandchild", action="store_true")
    p.add_argument("--crash-after-ms", type=int)
    p.add_argument("--ignore-sigterm", action="store_true")
    args, _unknown = p.parse_known_args()
    for f in args.fault:
        if f not in FAULTS:
            p.error(f"unknown fault {f}")
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
GRANDCHILD = None
LOCK = threading.Lock()
JOBS = {}
NEXT_FAULTS = []
REQUESTS = []
COUNTS = {"POST /v1/process": 0, "GET /v1/jobs/{id}": 0, "POST /v1/jobs/{id}/cancel": 0}


def write_counts():
    if not ARGS.count_file:
        return
    tmp = ARGS.count_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(COUNTS, f)
    os.replace(tmp, ARGS.count_file)


def unquote(s):
    from urllib.parse import unquote as u
    return u(s)


def tempo_value(bpm, nine=False):
    alts = [{"bpm": bpm / 2 if bpm / 2 >= 1 else 60.0, "confidence": 0.4}]
    if nine:
        alts = [{"bpm": 60 + i, "confidence": 0.1} for i in range(9)]
    return {"schemaVersion": 1, "bpm": bpm, "confidence": 0.9, "alternatives": alts}


def key_value(flat=False):
    pc, mode = ARGS.key.split(":")
    i = NOTES.index(pc)
    rel = (i + 3) % 12 if mode == "minor" else (i + 9) % 12
    other = "major" if mode == "minor" else "minor"
    return {"schemaVersion": 1, "pitchClass": "Db" if flat else pc, "mode": mode,
            "confidence": 0.8, "alternatives": [{"pitchClass": NOTES[rel], "mode": other, "confidence": 0.5}]}


def results_for(job):
    f = job["faults"]
    out = []
    for cap in job["capabilities"]:
        if cap == "bpm-detect":
            bpm = 0 if "results-bpm-0" in f else ARGS.bpm
            out.append({"capability": cap, "value": tempo_value(bpm, "results-nine-alternatives" in f)})
        elif cap == "key-detect":
            out.append({"capability": cap, "value": key_value("results-flat-key" in f)})
    if "results-duplicate-capability" in f and out:
        out.append(out[0])
    if "results-missing-capability" in f and out:
        out = out[1:] if len(out) > 1 else []
        if not out:
            # the only requested capability is replaced by the other one
            other = "key-detect" if job["capabilities"][0] == "bpm-detect" else "bpm-detect"
            out = [{"capability": other, "value": tempo_value(ARGS.bpm) if other == "bpm-detect" else key_value()}]
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send_body(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(0 if status == 204 else len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def hang(self):
        while True:
            time.sleep(3600)

    def authorised(self):
        if SESSION and self.headers.get("X-Vorel-Session") == SESSION:
            return True
        self.send_body(401, {"error": "unauthorised"})
        return False

    def record(self, body):
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace")})

    def count(self, route):
        with LOCK:
            COUNTS[route] += 1
            write_counts()

    def do_GET(self):
        if not self.authorised():
            return
        self.record(b"")
        if self.path == "/health":
            return self.send_body(200, {"ok": True})
        if self.path == "/debug/info":
            return self.send_body(200, {"pid": os.getpid(), "pgid": os.getpgid(0), "grandchild": GRANDCHILD,
                                        "argv": sys.argv})
        if self.path == "/debug/requests":
            with LOCK:
                return self.send_body(200, REQUESTS)
        if self.path.startswith("/v1/jobs/"):
            self.count("GET /v1/jobs/{id}")
            return self.poll(unquote(self.path[len("/v1/jobs/"):]))
        self.send_body(404, {"error": "not found"})

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        self.record(body)
        if self.path == "/debug/faults":
            names = json.loads(body or b"[]")
            bad = [n for n in names if n not in FAULTS]
            if bad:
                return self.send_body(400, {"error": f"unknown faults {bad}"})
            with LOCK:
                NEXT_FAULTS[:] = names
            return self.send_body(200, {"faults": names})
        if self.path == "/v1/process":
            self.count("POST /v1/process")
            return self.start(body)
        if self.path.startswith("/v1/jobs/") and self.path.endswith("/cancel"):
            self.count("POST /v1/jobs/{id}/cancel")
            return self.cancel(unquote(self.path[len("/v1/jobs/"):-len("/cancel")]))
        self.send_body(404, {"error": "not found"})

    def start(self, body):
        with LOCK:
            faults = set(ARGS.fault) | set(NEXT_FAULTS)
            NEXT_FAULTS.clear()
        try:
            req = json.loads(body)
            job_id = req["jobId"]
            caps = req["capabilities"]
            path = req["input"]["audioPath"]
            sha = req["input"]["sourceSha256"]
        except (ValueError, KeyError, TypeError):
            return self.send_body(400, {"error": "malformed request"})
        if "start-hang" in faults:
            self.hang()
        if "start-503" in faults:
            return self.send_body(503, {"protocolVersion": 1, "jobId": job_id, "accepted": True})
        if "start-array" in faults:
            return self.send_body(200, [])
        if "start-204" in faults:
            return self.send_body(204, b"")
        if "start-huge" in faults:
            return self.send_body(200, {"protocolVersion": 1, "jobId": job_id, "accepted": True,
                                        "pad": "x" * (2 * 1024 * 1024)})
        version = 2 if "start-version-2" in faults else "1" if "start-version-string" in faults else \
            1.0 if "start-version-float" in faults else 1
        answer = {"protocolVersion": version, "jobId": job_id.swapcase() if "start-jobid-case" in faults else job_id}
        error = None
        try:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest != sha:
                error = {"code": "source_changed", "message": "audio does not match sourceSha256",
                         "retryable": False}
        except OSError as e:
            error = {"code": "source_unavailable", "message": f"cannot read audio: {e.strerror}",
                     "retryable": False}
        if "start-refused" in faults:
            error = {"code": "busy", "message": "processor is busy", "retryable": True}
        if error is not None or "start-refused-no-error" in faults:
            answer["accepted"] = False
            if error is not None and "start-refused-no-error" not in faults:
                answer["error"] = error
            return self.send_body(200, answer)
        answer["accepted"] = "true" if "start-accepted-string" in faults else True
        with LOCK:
            JOBS[job_id] = {"capabilities": caps, "polls": 0, "faults": faults, "cancelled": False,
                            "progress": 0.0}
        self.send_body(200, answer)

    def poll(self, job_id):
        with LOCK:
            job = JOBS.get(job_id)
            if job is not None:
                job["polls"] += 1
                n = job["polls"]
        if job is None:
            return self.send_body(404, {"error": "unknown job"})
        f = job["faults"]
        if "poll-hang" in f:
            self.hang()
        if "exit-mid-job" in f and n >= 2:
            os._exit(5)
        if "poll-204" in f:
            return self.send_body(204, b"")
        state = {"protocolVersion": 2 if "poll-version-2" in f else 1,
                 "jobId": "other" if "poll-jobid-other" in f else job_id}
        total = ARGS.polls_to_done
        if job["cancelled"]:
            state.update(status="cancelled", progress=job["progress"])
        elif n == 1 or ("queued-mid" in f and n == 3):
            state.update(status="queued", progress=0 if n == 1 else job["progress"])
        elif n <= total + 1 or "running-forever" in f:
            job["progress"] = min(0.95, (n - 1) / (total + 1))
            state.update(status="running", progress=job["progress"])
        elif "cancelled-mid" in f:
            state.update(status="cancelled", progress=0.4)
        elif "error-state" in f:
            state.update(status="error", progress=job["progress"],
                         error={"code": "model_failed", "message": "the model crashed", "retryable": True})
        elif "error-state-no-error" in f:
            state.update(status="error", progress=job["progress"])
        else:
            state.update(status="done", progress=0.99 if "done-early" in f else 1, results=results_for(job))
            if "done-no-results" in f:
                del state["results"]
        if "status-capital" in f:
            state["status"] = state["status"].capitalize()
        if "status-unknown" in f:
            state["status"] = "finished"
        for name, value in (("progress-1.5", 1.5), ("progress-negative", -0.01), ("progress-string", "x")):
            if name in f:
                state["progress"] = value
        if "progress-absent" in f:
            state.pop("progress", None)
        if "poll-huge" in f:
            state["pad"] = "x" * (2 * 1024 * 1024)
        self.send_body(200, state)

    def cancel(self, job_id):
        with LOCK:
            job = JOBS.get(job_id)
        f = job["faults"] if job else set(ARGS.fault)
        if "cancel-hang" in f:
            self.hang()
        if "cancel-204" in f:
            return self.send_body(204, b"")
        answer = {"protocolVersion": 1, "jobId": "other" if "cancel-other-jobid" in f else job_id}
        reason = "already-terminal" if "cancel-already-terminal" in f else "unknown-job" if \
            "cancel-unknown-job" in f or job is None else "busy" if "cancel-other-reason" in f else None
        if reason is not None:
            answer.update(cancelled=False, reason=reason)
        else:
            with LOCK:
                job["cancelled"] = True
            answer["cancelled"] = True
        self.send_body(200, answer)


def main():
    global GRANDCHILD
    if ARGS.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if ARGS.grandchild:
        pid = os.fork()
        if pid == 0:
            os.closerange(3, 1 << 16)
            while True:
                time.sleep(3600)
        GRANDCHILD = pid
    write_counts()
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
