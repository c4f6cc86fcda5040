"""Adapter import and the safetensors check beside their references, same
run, page cache warm, median of 5:
- the compatibility proof's executable check (262,144-byte chunks, size
  and digest) of a 200 MB file beside sha256sum of the same file;
- import of a 200 MB single-file adapter (copy with hash, header check,
  syncs, save) beside sha256sum of the same file, and cp + sync;
- validate_safetensors_file on a 1 MiB header (about 7,000 tensors), on a
  4 GiB sparse file and with 16 MiB of data, beside Python's json.loads of
  the same header bytes.

Usage: adapters_bench.py <vorel_adapters_bench>"""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BENCH = sys.argv[1]
RUNS = 5


def median_ms(f):
    t = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        f()
        t.append((time.perf_counter() - t0) * 1000)
    return statistics.median(t)


def header_file(path, data_len_total, target_header=1048576):
    """A header of about 1 MiB describing tensors that tile `data_len_total`."""
    count = 7000
    per = data_len_total // count
    last = data_len_total - per * (count - 1)
    header, off = {}, 0
    for i in range(count):
        n = per if i < count - 1 else last
        header["layer.%05d.lora_A.weight" % i] = {"dtype": "U8", "shape": [n], "data_offsets": [off, off + n]}
        off += n
    text = json.dumps(header)
    text += " " * max(0, target_header - len(text))
    raw = text.encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)) + raw)
    os.truncate(path, 8 + len(raw) + data_len_total)
    return raw


def main():
    cpu = subprocess.run(["grep", "-m1", "model name", "/proc/cpuinfo"], capture_output=True, text=True).stdout.strip()
    print(cpu)
    work = tempfile.mkdtemp(prefix="vorel-adapters-bench-", dir=os.environ.get("VOREL_BENCH_DIR"))
    try:
        big = os.path.join(work, "big.safetensors")
        n = 200 * 1000 * 1000
        header = json.dumps({"w": {"dtype": "U8", "shape": [n], "data_offsets": [0, n]}}).encode()
        with open(big, "wb") as f:
            f.write(struct.pack("<Q", len(header)) + header)
            chunk = os.urandom(1 << 20)
            left = n
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)  # warm
        sha = median_ms(lambda: subprocess.run(["sha256sum", big], stdout=subprocess.DEVNULL, check=True))
        dest = os.path.join(work, "copy")

        def cp_sync():
            subprocess.run(["cp", big, dest], check=True)
            subprocess.run(["sync", dest], check=True)
            os.remove(dest)

        cp = median_ms(cp_sync)
        digest = subprocess.run(["sha256sum", big], capture_output=True, text=True, check=True).stdout.split()[0]
        exe = float(subprocess.run([BENCH, "exe", big, str(os.path.getsize(big)), digest, str(RUNS)],
                                   capture_output=True, text=True, check=True).stdout)
        print("proof executable check 200 MB: vorel %.1f ms | sha256sum %.1f ms (ratio %.2f)" % (exe, sha, exe / sha))
        ours = float(subprocess.run([BENCH, "import", big, work, str(RUNS)], capture_output=True, text=True,
                                    check=True).stdout)
        print("import 200 MB: vorel %.1f ms | sha256sum %.1f ms (ratio %.2f) | cp+sync %.1f ms"
              % (ours, sha, ours / sha, cp))
        os.remove(big)

        sparse = os.path.join(work, "sparse.safetensors")
        raw = header_file(sparse, (4 << 30) - 8 - 1048576)
        dense = os.path.join(work, "dense.safetensors")
        header_file(dense, 16 << 20)
        py = median_ms(lambda: json.loads(raw))
        v1 = float(subprocess.run([BENCH, "validate", sparse, str(RUNS)], capture_output=True, text=True,
                                  check=True).stdout)
        v2 = float(subprocess.run([BENCH, "validate", dense, str(RUNS)], capture_output=True, text=True,
                                  check=True).stdout)
        print("validate 1 MiB header (7000 tensors): 4 GiB sparse %.2f ms | 16 MiB data %.2f ms | "
              "python json.loads %.2f ms (ratios %.2f, %.2f; sparse/dense %.2f)"
              % (v1, v2, py, v1 / py, v2 / py, v1 / v2))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
