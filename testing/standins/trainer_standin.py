#!/usr/bin/python3
"""A stand-in training sidecar for tests and benchmarks. Standard library.

Command line: the manifest's arguments, then --port N. Every request without
the session value (from the variable named by --session-env, default
VOREL_SESSION) in X-Vorel-Session gets 401.

Routes: GET /health, GET /props, POST /job {stage, jobId, params},
GET /job?id=ID, POST /job?id=ID&cancel=1. A stage job runs on its own thread
for --stage-ms milliseconds, reporting a rising percent and a detail; its
result depends on the stage (scan reads the WAVs of params.source, train
stages answer a profile, export writes the adapters into scratch/output).

Faults: --crash-in S / --hang-in S (halfway through stage S: exit 3 / stop
answering), --fail-in S [--fail-message T], --disk-full-in S,
--bad-output S KIND (no-json, wrong-state, no-files, bad-safetensors),
--omit-profile-fields, --ignore-cancel. --hold-in S --hold-file PATH keeps
stage S running (at 50 %) until PATH exists, so a test can act mid-stage
without racing a clock. --record PATH appends one JSON line per request.
"""
import argparse
import hashlib
import json
import os
import struct
import sys
import threading
import time
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STAGES = ["scan", "stems", "tag", "dataset", "train-texture", "train-groove", "export"]


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--stage-ms", type=int, default=300)
    p.add_argument("--crash-in")
    p.add_argument("--hang-in")
    p.add_argument("--fail-in")
    p.add_argument("--fail-message", default="the trainer failed")
    p.add_argument("--disk-full-in")
    p.add_argument("--bad-output", nargs=2, metavar=("STAGE", "KIND"))
    p.add_argument("--omit-profile-fields", action="store_true")
    p.add_argument("--ignore-cancel", action="store_true")
    p.add_argument("--hold-in")
    p.add_argument("--hold-file")
    p.add_argument("--adapter-bytes", type=int, default=4096)
    p.add_argument("--record")
    args, _unknown = p.parse_known_args()
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
LOCK = threading.Lock()
JOBS = {}
HUNG = threading.Event()


def record(entry):
    if not ARGS.record:
        return
    with LOCK:
        with open(ARGS.record, "a") as f:
            f.write(json.dumps(entry) + "\n")


def safetensors_bytes(name, category, size):
    """A valid safetensors file: one U8 tensor whose bytes derive from the name."""
    seed = hashlib.sha256(f"{name}:{category}".encode()).digest()
    data = (seed * (size // len(seed) + 1))[:size]
    header = json.dumps({"__metadata__": {"name": name, "category": category},
                         "lora.weight": {"dtype": "U8", "shape": [size], "data_offsets": [0, size]}},
                        separators=(",", ":")).encode()
    header += b" " * ((8 - len(header) % 8) % 8)
    return struct.pack("<Q", len(header)) + header + data


def scan(params):
    source = params.get("source", "")
    tracks, skipped, total = [], [], 0.0
    limit = None if params.get("ingest", True) else params.get("maxTracks")
    for entry in sorted(os.listdir(source)) if os.path.isdir(source) else []:
        path = os.path.join(source, entry)
        if not os.path.isfile(path):
            continue
        if not entry.lower().endswith(".wav"):
            skipped.append({"name": entry, "reason": "not a WAV file"})
            continue
        try:
            with wave.open(path, "rb") as w:
                seconds = w.getnframes() / float(w.getframerate())
        except (wave.Error, EOFError, OSError) as e:
            skipped.append({"name": entry, "reason": str(e)})
            continue
        if limit is not None and len(tracks) >= limit:
            break
        tracks.append({"name": entry, "durationSec": seconds})
        total += seconds
    return {"trackCount": len(tracks), "totalDurationSec": total, "tracks": tracks, "skipped": skipped}


def result_of(stage, params):
    output = os.path.join(params["scratch"], "output")
    os.makedirs(output, exist_ok=True)
    if stage == "scan":
        return scan(params)
    if stage in ("train-texture", "train-groove"):
        profile = {"tier": "balanced", "rank": 16}
        if not ARGS.omit_profile_fields:
            profile.update({"optimizer": "adamw", "precision": "bf16"})
        return profile
    if stage == "export":
        files = []
        bad = ARGS.bad_output and ARGS.bad_output[0] == "export" and ARGS.bad_output[1] == "bad-safetensors"
        for category in params.get("categories", []):
            name = f"adapter_{category}.safetensors"
            data = b"not safetensors" if bad else safetensors_bytes(params.get("name", ""), category,
                                                                   ARGS.adapter_bytes)
            with open(os.path.join(output, name), "wb") as f:
                f.write(data)
            files.append({"name": name, "bytes": len(data)})
        with open(os.path.join(output, "metadata.json"), "w") as f:
            json.dump({"name": params.get("name"), "consentSha256": params.get("consentSha256")}, f)
        files.append({"name": "metadata.json"})
        return {"files": files}
    return {}


def run_job(jid, stage, params):
    job = JOBS[jid]
    steps = 10
    for i in range(steps + 1):
        with LOCK:
            if job["cancel"] and not ARGS.ignore_cancel:
                job["state"] = {"state": "cancelled"}
                return
            job["state"] = {"state": "running", "percent": i * 100 / steps,
                            "detail": f"{stage} {i}/{steps}"}
        if i == steps // 2:
            if stage == ARGS.crash_in:
                os._exit(3)
            if stage == ARGS.hang_in:
                HUNG.set()
                return
            if stage == ARGS.hold_in and ARGS.hold_file:
                while not os.path.exists(ARGS.hold_file):
                    with LOCK:
                        if job["cancel"] and not ARGS.ignore_cancel:
                            job["state"] = {"state": "cancelled"}
                            return
                    time.sleep(0.02)
            if stage == ARGS.fail_in:
                with LOCK:
                    job["state"] = {"state": "failed", "error": {"message": ARGS.fail_message}}
                return
            if stage == ARGS.disk_full_in:
                os.makedirs(os.path.join(params["scratch"], "output"), exist_ok=True)
                with open(os.path.join(params["scratch"], "output", "partial.bin"), "wb") as f:
                    f.write(b"\0" * 1024)
                with LOCK:
                    job["state"] = {"state": "failed",
                                    "error": {"message": "No space left on device (os error 28)"}}
                return
        time.sleep(ARGS.stage_ms / 1000.0 / steps)
    try:
        result = result_of(stage, params)
    except Exception as e:  # the job reports what went wrong
        with LOCK:
            job["state"] = {"state": "failed", "error": {"message": str(e)}}
        return
    bad = ARGS.bad_output if ARGS.bad_output and ARGS.bad_output[0] == stage else None
    with LOCK:
        if bad and bad[1] == "wrong-state":
            job["state"] = {"state": "finished", "result": result}
        elif bad and bad[1] == "no-files":
            job["state"] = {"state": "done", "result": {"files": []}}
        elif bad and bad[1] == "no-json":
            job["state"] = "no-json"
        else:
            job["state"] = {"state": "done", "result": result}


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

    def hang_if_hung(self):
        if HUNG.is_set():
            while True:
                time.sleep(3600)

    def do_GET(self):
        if not self.authorised():
            return
        url = urlsplit(self.path)
        if url.path == "/health":
            return self.send_body(200, json.dumps({"ok": True}))
        self.hang_if_hung()
        record({"method": "GET", "path": self.path})
        if url.path == "/props":
            return self.send_body(200, json.dumps({"stages": STAGES, "trainer": "stand-in"}))
        if url.path == "/job":
            jid = parse_qs(url.query).get("id", [""])[0]
            with LOCK:
                job = JOBS.get(jid)
                state = job["state"] if job else None
            if job is None:
                return self.send_body(404, json.dumps({"error": "unknown job"}))
            if state == "no-json":
                return self.send_body(200, "<html>done</html>", "text/html")
            return self.send_body(200, json.dumps(state))
        self.send_body(404, json.dumps({"error": "not found"}))

    def do_POST(self):
        if not self.authorised():
            return
        self.hang_if_hung()
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        record({"method": "POST", "path": self.path, "body": body})
        if url.path != "/job":
            return self.send_body(404, json.dumps({"error": "not found"}))
        if "cancel" in query:
            jid = query.get("id", [""])[0]
            with LOCK:
                job = JOBS.get(jid)
                if job:
                    job["cancel"] = True
            return self.send_body(200 if job else 404, json.dumps({"ok": bool(job)}))
        if not isinstance(body, dict) or body.get("stage") not in STAGES or not isinstance(
                body.get("params"), dict) or not isinstance(body.get("jobId"), str):
            return self.send_body(400, json.dumps({"error": "invalid job request"}))
        jid = body["jobId"]
        with LOCK:
            JOBS[jid] = {"cancel": False, "state": {"state": "running", "percent": 0, "detail": "queued"}}
        threading.Thread(target=run_job, args=(jid, body["stage"], body["params"]), daemon=True).start()
        self.send_body(200, json.dumps({"jobId": jid}))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
