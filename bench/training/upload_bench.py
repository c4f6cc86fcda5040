"""The upload of a community training beside curl, same run, median of 3:
a 256 MiB artifact (32 parts of 8 MiB) uploaded in-process by the upload
flow (each part read, hashed, sent, recorded and saved synced; then the
commit) to loopback nginx, beside curl posting the same 32 parts, pre-split,
on one connection, plus sha256sum of the file. Target: at most 1.25x that
sum, with the peak memory growing by less than two parts (16 MiB).

Usage: upload_bench.py <vorel_training_upload_bench>"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

BENCH = sys.argv[1]
RUNS = 3
SIZE = 256 * 1024 * 1024
PART = 8 * 1024 * 1024


def start_nginx(tmp, port):
    return kit.start_nginx(tmp, port, http="  access_log off;\n  client_max_body_size 16m;", server="""
    location /v1/trainings/ { default_type application/json; return 200 '{"ok":true}'; }""")


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return (time.perf_counter() - t0) * 1000


def main():
    cpu = subprocess.run(["grep", "-m1", "model name", "/proc/cpuinfo"], capture_output=True, text=True).stdout.strip()
    print(cpu)
    work = tempfile.mkdtemp(prefix="vorel-training-bench-", dir=os.environ.get("VOREL_BENCH_DIR"))
    nginx = None
    try:
        artifact = os.path.join(work, "adapter.safetensors")
        with open(artifact, "wb") as f:
            f.write(os.urandom(SIZE))
        parts = os.path.join(work, "parts")
        os.mkdir(parts)
        subprocess.run(["split", "-b", str(PART), "-d", "-a", "2", artifact, os.path.join(parts, "p")], check=True)
        port = kit.free_port()
        nginx = start_nginx(work, port)
        base = "http://127.0.0.1:%d/v1/trainings" % port
        curl = ["curl", "-s", "-o", "/dev/null"]
        for i, name in enumerate(sorted(os.listdir(parts))):
            if i:
                curl.append("--next")
            curl += ["-s", "-o", "/dev/null", "-H", "content-type: application/octet-stream",
                     "--data-binary", "@" + os.path.join(parts, name), "%s/upload.php?part=%d" % (base, i)]
        ours, refs, growth = [], [], []
        env = dict(os.environ, VOREL_TRAININGS_BASE=base)
        for run in range(RUNS):
            ref = timed(curl) + timed(["sha256sum", artifact])
            refs.append(ref)
            run_dir = os.path.join(work, "run%d" % run)
            out = subprocess.run([BENCH, artifact, run_dir], check=True, capture_output=True, text=True, env=env)
            doc = json.loads(out.stdout.strip().splitlines()[-1])
            ours.append(doc["ms"])
            growth.append(doc["rssGrowthKiB"])
            shutil.rmtree(run_dir, ignore_errors=True)
        o, r = statistics.median(ours), statistics.median(refs)
        g = max(growth) / 1024
        print("upload of 256 MiB in 32 parts: %.0f ms; curl (one connection) + sha256sum: %.0f ms; ratio %.2f "
              "(target <= 1.25)" % (o, r, o / r))
        print("peak memory growth: %.1f MiB (target < 16 MiB)" % g)
        return 0 if o <= 1.25 * r and g < 16 else 1
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
