"""The upload of a community training beside curl, same run, median of 3:
a 256 MiB artifact (32 parts of 8 MiB) uploaded in-process by the upload
flow (each part read, hashed, sent, recorded and saved synced; then the
commit) to loopback nginx, beside curl posting the same 32 parts, pre-split,
on one connection, plus sha256sum of the file. Target: at most 1.25x that
sum, with the peak memory growing by less than two parts (16 MiB).

Usage: upload_bench.py <vorel_training_upload_bench>"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import json

BENCH = sys.argv[1]
RUNS = 3
SIZE = 256 * 1024 * 1024
PART = 8 * 1024 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(tmp, port):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 1;
daemon off;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 16m;
  client_body_temp_path %(tmp)s/body;
  proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi;
  uwsgi_temp_path %(tmp)s/uwsgi;
  scgi_temp_path %(tmp)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    location /v1/trainings/ { default_type application/json; return 200 '{"ok":true}'; }
  }
}
""" % {"tmp": tmp, "port": port})
    p = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return p
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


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
        port = free_port()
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
