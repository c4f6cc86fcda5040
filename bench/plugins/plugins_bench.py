#!/usr/bin/python3
"""Plugin install benchmarks, each beside its reference in the same run.

  /usr/bin/python3 bench/plugins/plugins_bench.py [BUILD_DIR] [runs]

Install: plugins:install of a pack with one 1 GiB asset from nginx on
loopback over TLS (download, digest, flush, rename) through the plugin test
host (the program plus the test CA and catalog key), beside
`curl -s URL | tee FILE | sha256sum` of the same file. Targets: at most 1.3x
the reference; the Core's peak resident memory at most 64 MiB above its
resident memory before the first install.

Unpack: unpack_zip_archive of a 1 GiB pack (four large incompressible files
and 2,000 small ones, `zip -1`) and one syncfs (vorel_plugins_unpack_bench)
beside `unzip -q -d DIR pack.zip && sync -f DIR`. Target: at most 1.2x.

Runs alternate between the two sides; the medians are compared. The file
system is synced before every timed run so neither side pays for the
other's dirty pages.
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
sys.path.insert(0, os.path.join(top, "testing", "plugins"))
import plugins_system_test as pst  # noqa: E402  (nginx, signer, catalog and Core helpers)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

pst.PROGRAM = os.path.join(build, "bin", "vorel_plugins_test_host")
UNPACK = os.path.join(build, "bin", "vorel_plugins_unpack_bench")
MiB = 1024 * 1024
PLUGIN = "tq.bench.pack"


def proc_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def write_random(path, size, digest=None):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 8 * MiB))
            if digest:
                digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)


def sync(path):
    subprocess.run(["sync", "-f", path], check=True)


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def bench_install(work):
    nginx = pst.Nginx(os.path.join(work, "nginx"))
    signer = pst.Signer(work)
    cat = pst.Catalog(nginx, signer)
    size = 1024 * MiB
    digest = hashlib.sha256()
    write_random(os.path.join(nginx.www, "packs", "model.bin"), size, digest)
    sha = digest.hexdigest()
    for i in range(runs):
        cat.entries.append({"manifest": {
            "name": "Bench", "id": PLUGIN, "version": "1.0.%d" % i, "kind": "ui-pack",
            "hostMinVersion": "0.0.1", "capabilities": [], "license": "MIT", "author": {"name": "b"},
            # A path of its own per version, so no version reuses another's file.
            "assets": [{"path": "model-%d.bin" % i, "sha256": sha, "bytes": size,
                        "sources": [{"kind": "vendor", "url": nginx.url("packs/model.bin")}]}]},
            "channel": "stable", "publishedAt": "2026-01-01T00:00:00Z"})
    cat.publish()
    core = pst.Core(work, nginx, signer)
    ours, ref = [], []
    try:
        rss_before = proc_kib(core.proc.pid, "VmRSS")
        out = os.path.join(work, "curl.bin")
        for i in range(runs):
            sync(work)
            t = timed(lambda: subprocess.run(
                "curl -s --cacert %s %s | tee %s | sha256sum" % (nginx.ca, nginx.url("packs/model.bin"), out),
                shell=True, check=True, capture_output=True))
            ref.append(t)
            os.remove(out)
            sync(work)
            r = {}
            t = timed(lambda: r.update(core.call("plugins:install", PLUGIN, "1.0.%d" % i)))
            if r.get("ok") is not True:
                raise RuntimeError("install failed: %r" % r)
            ours.append(t)
        growth = (proc_kib(core.proc.pid, "VmHWM") - rss_before) / 1024
    finally:
        core.stop()
        nginx.stop()
    o, c = statistics.median(ours), statistics.median(ref)
    print("install 1 GiB over TLS: plugins:install median %.2f s (%s), curl|tee|sha256sum median %.2f s (%s): "
          "%.2fx (target <= 1.3x)" % (o, " ".join("%.2f" % x for x in ours), c,
                                      " ".join("%.2f" % x for x in ref), o / c))
    print("install: Core peak resident memory %.1f MiB above its resident memory before (target < 64 MiB)" % growth)


def bench_unpack(work):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "small"))
    for i in range(4):
        write_random(os.path.join(src, "large-%d.bin" % i), 254 * MiB)
    for i in range(2000):
        write_random(os.path.join(src, "small", "f%04d.bin" % i), 4096)
    pack = os.path.join(work, "pack.zip")
    subprocess.run(["zip", "-1", "-q", "-r", pack, "."], cwd=src, check=True)
    shutil.rmtree(src)
    ours, ref = [], []
    out = os.path.join(work, "out")
    for i in range(runs):
        for side in ("ref", "ours"):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            sync(work)
            if side == "ref":
                ref.append(timed(lambda: subprocess.run(
                    "unzip -q -d %s %s && sync -f %s" % (out, pack, out), shell=True, check=True)))
                if i == 0:
                    os.rename(out, out + ".unzip")
            else:
                ours.append(timed(lambda: subprocess.run([UNPACK, pack, out], check=True)))
                if i == 0:
                    same = subprocess.run(["diff", "-rq", out, out + ".unzip"], capture_output=True)
                    if same.returncode != 0:
                        raise RuntimeError("unpacked trees differ: %s" % same.stdout[:400])
                    shutil.rmtree(out + ".unzip")
    shutil.rmtree(out, ignore_errors=True)
    o, c = statistics.median(ours), statistics.median(ref)
    print("unpack 1 GiB pack (4 large + 2,000 small, zip -1) and flush: unpack_zip_archive+syncfs median %.2f s (%s), "
          "unzip && sync -f median %.2f s (%s): %.2fx (target <= 1.2x)"
          % (o, " ".join("%.2f" % x for x in ours), c, " ".join("%.2f" % x for x in ref), o / c))


def main():
    print("CPU: %s; runs: %d" % (kit.cpu_model(), runs))
    work = tempfile.mkdtemp(prefix="vorel-plugins-bench-")
    try:
        os.makedirs(os.path.join(work, "install"))
        bench_install(os.path.join(work, "install"))
        shutil.rmtree(os.path.join(work, "install"), ignore_errors=True)
        os.makedirs(os.path.join(work, "unpack"))
        bench_unpack(os.path.join(work, "unpack"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
