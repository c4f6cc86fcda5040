#!/usr/bin/python3
"""A stand-in ACE-Step server: GET /props, POST /lm and POST /synth (JSON
takes and the multipart repaint request of the actions probe), GET
/job?id=...&result=1, GET /job?id=... and POST /job?id=...&cancel=1, with
real 32-bit float WAV audio made by sox. Standard library only.

Command line: the manifest's arguments, then --port N (last). The session
value comes from the variable named by --session-env (default
VOREL_SESSION); every request without it in X-Vorel-Session gets 401.

A control route, open only with the header X-Standin-Control set to
--control-token, switches faults and lists the requests received:
  POST /control/faults  {"props": "slow"|"html"|"length"|"bom"|"503",
                         "lm": "five", "synth_post": 503,
                         "result": "bare"|"no-audio"|"truncated"|"over-cap"|"never",
                         "status": "FAILED", "cancel": "hang",
                         "job_ms": 300, "synth_ms": 300, "probe_seconds": 10}
  GET  /control/requests  every request: method, path, the decoded job id,
                          stage bodies and the probe's form check
The port is written to <--state-dir>/port once the server listens.
"""
import argparse
import email.parser
import email.policy
import json
import math
import os
import struct
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--control-token", required=True)
    p.add_argument("--state-dir", required=True)
    args, _unknown = p.parse_known_args()
    return args


ARGS = parse_args()
SESSION = os.environ.get(ARGS.session_env, "")
LOCK = threading.Lock()
FAULTS = {}
REQUESTS = []
JOBS = {}  # engine job id -> {"kind", "ready_at", "cancelled", "seconds", "lm"}
COUNTER = [0]
HANG = threading.Event()  # never set: answers that must never come wait on it
WAVS = {}

PROPS = {
    "version": "1.5.0-standin",
    "models": {"lm": ["acestep-5Hz-lm-1.7B", "acestep-5Hz-lm-0.6B"],
               "dit": ["acestep-base-turbo", "acestep-sft"],
               "embedding": ["qwen3-embedding-0.6B"], "vae": ["ace-vae"]},
    "adapters": [],
    "default": {"lm_model": "acestep-5Hz-lm-1.7B", "synth_model": "acestep-base-turbo", "adapter": "",
                "lm_temperature": 0.85, "solver": "euler", "timesignature": "", "use_cot_caption": False,
                "adapter_scale": 1},
    "presets": {"turbo": {"inference_steps": 8, "guidance_scale": 1.0, "shift": 3.0},
                "sft": {"inference_steps": 50, "guidance_scale": 1, "shift": 1}},
}


def fault(key, default=None):
    with LOCK:
        return FAULTS.get(key, default)


def log(entry):
    with LOCK:
        REQUESTS.append(entry)


def sox_wav(seconds):
    """A 48 kHz stereo 32-bit float WAV of `seconds`, made by sox."""
    key = round(seconds, 3)
    if key not in WAVS:
        # A file, not a pipe: sox fixes the RIFF sizes only on a seekable output.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.wav")
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", path,
                            "synth", "%.3f" % seconds, "sine", "440", "vol", "0.3"], check=True, capture_output=True)
            with open(path, "rb") as f:
                WAVS[key] = f.read()
    return WAVS[key]


def probe_source():
    """The actions probe's source clip, computed independently of the Core."""
    freqs = (220.0, 261.63, 329.63, 440.0)
    frames = bytearray()
    for i in range(288000):
        freq = freqs[(i // 24000) % 4]
        pos = (i % 24000) / 24000
        attack = min(12 * pos, 1)
        decay = 1 - 0.7 * pos
        envelope = decay * attack
        t = i / 48000
        v = math.floor(math.sin(2 * math.pi * freq * t) * envelope * 0.5 * 32767 + 0.5)
        v = max(-32768, min(32767, v))
        frames += struct.pack("<hh", v, v)
    head = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    head += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16)
    head += b"data" + struct.pack("<I", len(frames))
    return head + bytes(frames)


def query_of(path):
    """The query's values, each decoded with unquote (no '+' rule)."""
    out = {}
    if "?" in path:
        for piece in path.split("?", 1)[1].split("&"):
            k, _, v = piece.partition("=")
            out[k] = unquote(v)
    return out


def new_job(kind, prefix, seconds, lm=None):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    if kind == "synth":
        jid = 1000 + n  # numeric ids
    else:
        jid = "%s %d&é/x" % (prefix, n)  # a space, &, / and a non-ASCII letter
    delay = fault("synth_ms", 300) if kind == "synth" else fault("job_ms", 300)
    with LOCK:
        JOBS[str(jid)] = {"kind": kind, "ready_at": time.monotonic() + delay / 1000, "cancelled": False,
                          "seconds": seconds, "lm": lm}
    return jid


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send_body(self, status, body, ctype="application/json", length=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if SESSION and self.headers.get("X-Vorel-Session") == SESSION:
            return True
        self.send_body(401, json.dumps({"error": "unauthorised"}))
        return False

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def control(self, method):
        if self.headers.get("X-Standin-Control") != ARGS.control_token:
            return self.send_body(403, json.dumps({"error": "forbidden"}))
        if method == "GET" and self.path == "/control/requests":
            with LOCK:
                return self.send_body(200, json.dumps(REQUESTS))
        if method == "POST" and self.path == "/control/faults":
            faults = json.loads(self.body() or b"{}")
            with LOCK:
                FAULTS.clear()
                FAULTS.update(faults)
            return self.send_body(200, json.dumps(FAULTS))
        self.send_body(404, json.dumps({"error": "not found"}))

    def do_GET(self):
        if self.path.startswith("/control/"):
            return self.control("GET")
        if not self.authorised():
            return
        if self.path == "/health":
            return self.send_body(200, json.dumps({"ok": True}))
        if self.path == "/props":
            log({"method": "GET", "path": self.path})
            return self.props()
        if self.path.startswith("/job?"):
            q = query_of(self.path)
            jid = q.get("id", "")
            log({"method": "GET", "path": self.path, "id": jid,
                 "kind": "result" if q.get("result") == "1" else "status"})
            with LOCK:
                job = JOBS.get(jid)
            if job is None:
                return self.send_body(404, json.dumps({"error": "unknown job"}))
            if q.get("result") == "1":
                return self.result(job)
            return self.status(job)
        self.send_body(404, json.dumps({"error": "not found"}))

    def props(self):
        f = fault("props")
        text = json.dumps(PROPS)
        if f == "slow":
            time.sleep(6)
        if f == "503":
            return self.send_body(503, json.dumps({"error": "loading"}))
        if f == "html":
            return self.send_body(200, "<html></html>", "text/html")
        if f == "length":
            return self.send_body(200, text + " " * (262145 - len(text)))
        if f == "bom":
            return self.send_body(200, b"\xef\xbb\xbf" + text.encode())
        self.send_body(200, text, "application/json; charset=utf-8")

    def status(self, job):
        if job["cancelled"]:
            word = "cancelled"
        elif job["kind"] == "synth" and fault("status"):
            word = fault("status")
        else:
            word = "done" if time.monotonic() >= job["ready_at"] else "running"
        self.send_body(200, json.dumps({"status": word}))

    def result(self, job):
        if job["cancelled"] or time.monotonic() < job["ready_at"] or (
                job["kind"] == "synth" and fault("status")):
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if job["kind"] == "lm":
            items = [{"audio_codes": "<|audio_code_%d|>" % i, "duration": job["seconds"],
                      "bpm": 120} for i in range(5 if fault("lm") == "five" else 1)]
            return self.send_body(200, json.dumps(items))
        r = fault("result") if job["kind"] == "synth" else None
        if r == "never":
            HANG.wait()
        if r == "over-cap":
            self.send_response(200)
            self.send_header("Content-Type", "audio/wav")
            self.send_header("Content-Length", str(268435457))
            self.end_headers()
            self.wfile.write(b"RIFF")
            self.close_connection = True
            return
        wav = sox_wav(job["seconds"])
        if r == "bare":
            return self.send_body(200, wav, "audio/wav")
        if r == "truncated":
            wav = wav[: len(wav) // 2]
        if r == "no-audio":
            part = b"--ace-batch-boundary\r\nContent-Type: text/plain\r\n\r\nnothing here\r\n"
        else:
            part = b"--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\n" + wav + b"\r\n"
        self.send_body(200, part + b"--ace-batch-boundary--\r\n", "multipart/mixed; boundary=ace-batch-boundary")

    def do_POST(self):
        if self.path.startswith("/control/"):
            return self.control("POST")
        if not self.authorised():
            return
        raw = self.body()
        if self.path.startswith("/job?"):
            q = query_of(self.path)
            jid = q.get("id", "")
            log({"method": "POST", "path": self.path, "id": jid, "kind": "cancel"})
            with LOCK:
                if jid in JOBS:
                    JOBS[jid]["cancelled"] = True
            if fault("cancel") == "hang":
                HANG.wait()
            return self.send_body(200, json.dumps({"ok": True}))
        if self.path == "/lm":
            body = json.loads(raw)
            jid = new_job("lm", "lm", body.get("duration", 4))
            log({"method": "POST", "path": self.path, "kind": "lm", "body": body, "jobId": jid})
            return self.send_body(200, json.dumps({"id": jid}))
        if self.path == "/synth":
            ctype = self.headers.get("Content-Type", "")
            if ctype.startswith("multipart/form-data"):
                return self.probe(ctype, raw)
            body = json.loads(raw)
            if fault("synth_post"):
                log({"method": "POST", "path": self.path, "kind": "synth", "body": body})
                return self.send_body(int(fault("synth_post")), json.dumps({"error": "busy"}))
            seconds = body[0].get("duration", 4) if body and isinstance(body[0], dict) else 4
            jid = new_job("synth", "synth", seconds)
            log({"method": "POST", "path": self.path, "kind": "synth", "body": body, "jobId": jid})
            return self.send_body(200, json.dumps({"id": jid}))
        self.send_body(404, json.dumps({"error": "not found"}))

    def probe(self, ctype, raw):
        """The repaint request, read with the standard library's MIME parser."""
        msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + raw)
        form, audio, names, filename = None, None, [], None
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition")
            names.append(name)
            if name == "request":
                form = json.loads(part.get_payload(decode=True))
            elif name == "audio":
                audio = part.get_payload(decode=True)
                filename = part.get_filename()
        matches = audio == probe_source()
        jid = new_job("probe", "probe", float(fault("probe_seconds", 10)))
        log({"method": "POST", "path": self.path, "kind": "probe", "form": form, "parts": names,
             "filename": filename, "audioMatches": matches, "jobId": jid})
        self.send_body(200, json.dumps({"id": jid}))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    os.makedirs(ARGS.state_dir, exist_ok=True)
    tmp = os.path.join(ARGS.state_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(ARGS.port))
    os.replace(tmp, os.path.join(ARGS.state_dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
