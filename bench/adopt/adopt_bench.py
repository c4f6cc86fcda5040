#!/usr/bin/env python3
"""Adoption speed and memory beside `cp -a PROFILE COPY && sync`.

adopt_bench.py DRIVER GENERATOR [WORK]

Two generated profiles of about 2 GiB: a mixed one (--audio-mib 1536
--copy-mib 512: the recordings are linked, the rest copied) and a copy-only
one (--audio-mib 0 --copy-mib 2048). For each, rounds (VOREL_BENCH_ROUNDS,
default 3) alternating the driver's adoption (to the sealed manifest and the
marker) with the reference; the backup and the copy are removed between rounds.
The ratio is median against median; the load average is printed with each
profile, since `sync` and the machine's other work move both sides. Resident memory is the
driver's peak (wait4's ru_maxrss). Targets: mixed <= 1.0x the reference,
copy-only <= 2.0x, peak resident memory < 64 MiB.
"""
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

DRIVER, GENERATOR = sys.argv[1], sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else None


def timed(args):
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{args[0]} failed: {err}")
    return elapsed, usage.ru_maxrss  # KiB


def forget(work, profile):
    os.remove(f"{profile}/tauri-adopted.json")
    for n in os.listdir(work):
        if n.startswith("shell-adopt-"):
            shutil.rmtree(f"{work}/{n}")
    subprocess.run(["sync"])


def bench(work, label, audio, copy):
    profile = f"{work}/shell"
    subprocess.run([sys.executable, GENERATOR, profile, "--audio-mib", str(audio), "--copy-mib", str(copy)],
                   stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["sync"])
    size = int(subprocess.run(["du", "-sb", profile], capture_output=True, text=True).stdout.split()[0])
    ours, ref, rss = [], [], []
    rounds = int(os.environ.get("VOREL_BENCH_ROUNDS", "3"))
    load0 = os.getloadavg()[0]
    for _ in range(rounds):
        t, m = timed([DRIVER, "adopt", profile])
        ours.append(t)
        rss.append(m)
        forget(work, profile)
        t, _ = timed(["sh", "-c", f'cp -a "{profile}" "{work}/copy" && sync'])
        ref.append(t)
        shutil.rmtree(f"{work}/copy")
        subprocess.run(["sync"])
    shutil.rmtree(profile)
    med_ours, med_ref = statistics.median(ours), statistics.median(ref)
    print(f"{label}: {size / 2**30:.2f} GiB; load average {load0:.1f} -> {os.getloadavg()[0]:.1f}")
    print("  adoption (s):   " + ", ".join(f"{t:.2f}" for t in ours) + f"  median {med_ours:.2f}")
    print("  cp -a && sync:  " + ", ".join(f"{t:.2f}" for t in ref) + f"  median {med_ref:.2f}")
    print(f"  ratio (median/median) {med_ours / med_ref:.2f}; peak resident {max(rss) / 1024:.1f} MiB")
    return med_ours / med_ref, max(rss) / 1024


def main():
    with tempfile.TemporaryDirectory(prefix="vorel-adopt-bench-", dir=WORK) as work:
        mixed, rss1 = bench(work, "mixed (--audio-mib 1536 --copy-mib 512)", 1536, 512)
        copy, rss2 = bench(work, "copy-only (--audio-mib 0 --copy-mib 2048)", 0, 2048)
    ok = mixed <= 1.0 and copy <= 2.0 and max(rss1, rss2) < 64
    print("targets (mixed <= 1.0x, copy-only <= 2.0x, < 64 MiB): " + ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
