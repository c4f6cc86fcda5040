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

Installed as the signed engine pack ("ace-server.exe" with the arguments
--models . --host 127.0.0.1 --keep-loaded [--adapters DIR]) it has no control
route: it reads its faults from "standin-faults.json" in its working folder
at every start and appends one JSON line per start, --help, /lm and /synth to
"standin-records.jsonl" there. Faults: {"help": "exit2"|"hang"|"big",
"adapters": "none"|"two", "lm": "no-codes"}. `--help` prints a fixed text.
With --adapters DIR, each *.safetensors directly in DIR is an adapter named by
its stem and each folder holding adapter_model.safetensors and
adapter_config.json one named by the folder (headers checked); /props lists
them. The audio of a JSON /synth is a tone fixed by its seed, its LM codes and
the adapter's file digest, so the same request gives the same bytes; an
adapter not loaded fails the job.
"""
import argparse
import email.parser
import hashlib
import email.policy
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


HELP_TEXT = ("usage: ace-server.exe [--models DIR] [--host ADDR] [--port N] [--keep-loaded] [--adapters DIR]\n"
             "ACE-Step stand-in server for the compatibility proof tests.\n")
PACK_FAULTS = {}


def pack_faults():
    try:
        with open("standin-faults.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    """One line in the pack's record file (pack mode only)."""
    if ARGS is None or ARGS.control_token is not None:
        return
    with LOCK:
        with open("standin-records.jsonl", "a") as f:
            f.write(json.dumps(entry) + "\n")


def help_mode():
    faults = pack_faults()
    with open("standin-records.jsonl", "a") as f:
        f.write(json.dumps({"kind": "help", "pid": os.getpid()}) + "\n")
    h = faults.get("help")
    if h == "exit2":
        sys.stderr.write("standin help failure: exit 2\n")
        sys.exit(2)
    if h == "hang":
        threading.Event().wait()
    if h == "big":
        sys.stdout.write("h" * 70000)
        sys.exit(0)
    sys.stdout.write(HELP_TEXT)
    sys.exit(0)


def parse_args():
    p = argparse.ArgumentParser(allow_abbrev=False, add_help=False)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--session-env", default="VOREL_SESSION")
    p.add_argument("--control-token")
    p.add_argument("--state-dir")
    p.add_argument("--models")
    p.add_argument("--host")
    p.add_argument("--keep-loaded", action="store_true")
    p.add_argument("--adapters")
    args, _unknown = p.parse_known_args()
    return args


def valid_safetensors(path):
    """The header: u64 little-endian length, then a JSON object."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) != 8:
                return False
            n = struct.unpack("<Q", head)[0]
            if n == 0 or n > 100 * 1024 * 1024:
                return False
            return isinstance(json.loads(f.read(n)), dict)
    except (OSError, ValueError):
        return False


def scan_adapters(folder):
    """Adapter name -> the file whose digest shapes its tone."""
    found = {}
    if not folder:
        return found
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(".safetensors") and os.path.isfile(path) and valid_safetensors(path):
            found[name[: -len(".safetensors")]] = path
        elif os.path.isdir(path):
            model = os.path.join(path, "adapter_model.safetensors")
            if os.path.isfile(model) and os.path.isfile(os.path.join(path, "adapter_config.json")) \
                    and valid_safetensors(model):
                found[name] = model
    return found


if sys.argv[1:] == ["--help"]:
    ARGS = None
    help_mode()
ARGS = parse_args()
PACK = ARGS.control_token is None
if PACK:
    PACK_FAULTS.update(pack_faults())
ADAPTERS = scan_adapters(ARGS.adapters)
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
        props = dict(PROPS)
        names = list(ADAPTERS)
        if PACK_FAULTS.get("adapters") == "none":
            names = []
        elif PACK_FAULTS.get("adapters") == "two":
            names = names + ["second-adapter"]
        props["adapters"] = names
        text = json.dumps(props)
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
            lm_seed = (job["lm"] or {}).get("lm_seed", 0)
            code = ("<|audio_code_%d_%%d|>" % lm_seed) if PACK else "<|audio_code_%d|>"
            items = [{"audio_codes": code % i, "duration": job["seconds"],
                      "bpm": 120} for i in range(5 if fault("lm") == "five" else 1)]
            if PACK_FAULTS.get("lm") == "no-codes":
                items = [{"duration": job["seconds"], "bpm": 120}]
            return self.send_body(200, json.dumps(items))
        if job.get("wav") is not None:
            wav = job["wav"]
            part = b"--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\n" + wav + b"\r\n"
            return self.send_body(200, part + b"--ace-batch-boundary--\r\n",
                                  "multipart/mixed; boundary=ace-batch-boundary")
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
            jid = new_job("lm", "lm", body.get("duration", 4), body)
            log({"method": "POST", "path": self.path, "kind": "lm", "body": body, "jobId": jid})
            record({"kind": "lm", "seed": body.get("seed"), "lmSeed": body.get("lm_seed"),
                    "adapter": body.get("adapter")})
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
            if PACK:
                return self.pack_synth(body, seconds)
            jid = new_job("synth", "synth", seconds)
            log({"method": "POST", "path": self.path, "kind": "synth", "body": body, "jobId": jid})
            return self.send_body(200, json.dumps({"id": jid}))
        self.send_body(404, json.dumps({"error": "not found"}))

    def pack_synth(self, body, seconds):
        """A deterministic tone: seed, LM codes and the adapter's digest fix it."""
        item = body[0] if body and isinstance(body[0], dict) else {}
        adapter = item.get("adapter")
        codes = item.get("audio_codes")
        if adapter and adapter not in ADAPTERS:
            record({"kind": "synth", "seed": item.get("seed"), "adapter": adapter, "error": "adapter not loaded"})
            return self.send_body(400, json.dumps({"error": "adapter %s is not loaded" % adapter}))
        key = "%s|%s" % (item.get("seed"), codes)
        freq = 200 + int(hashlib.sha256(key.encode()).hexdigest()[:6], 16) % 400
        if adapter:
            with open(ADAPTERS[adapter], "rb") as f:
                freq += 1 + int(hashlib.sha256(f.read()).hexdigest()[:6], 16) % 97
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.wav")
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", path,
                            "synth", "%.3f" % seconds, "sine", str(freq), "vol", "0.3"], check=True,
                           capture_output=True)
            with open(path, "rb") as f:
                wav = f.read()
        lm_seed = None
        if isinstance(codes, str) and codes.startswith("<|audio_code_"):
            lm_seed = int(codes[len("<|audio_code_"):].split("_")[0])
        jid = new_job("synth", "synth", seconds)
        with LOCK:
            JOBS[str(jid)]["wav"] = wav
        record({"kind": "synth", "seed": item.get("seed"), "lmSeed": lm_seed, "adapter": adapter,
                "lmCodes": isinstance(codes, str), "wavSha256": hashlib.sha256(wav).hexdigest()})
        return self.send_body(200, json.dumps({"id": jid}))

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
    if PACK:
        record({"kind": "start", "argv": sys.argv[1:], "pid": os.getpid(), "adapters": list(ADAPTERS)})
        server.serve_forever()
        return
    os.makedirs(ARGS.state_dir, exist_ok=True)
    tmp = os.path.join(ARGS.state_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(ARGS.port))
    os.replace(tmp, os.path.join(ARGS.state_dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
