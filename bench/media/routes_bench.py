#!/usr/bin/env python3
"""The Core's track route beside nginx (sendfile on, one worker), same file, loopback,
warm cache: whole-file GET with curl, chained 1,024,000-byte ranges on one
connection, wrk with 16 connections asking random 1,024,000-byte ranges and
random 64 KiB ranges (target >= 0.7x nginx), the Core's RSS given back 10 s
after wrk with 256 connections (target within 30 MB of idle), and the
Core's peak RSS for this file and a 512 MiB one.
Usage: routes_bench.py <vorel>"""
import json, os, shutil, signal, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

vorel = sys.argv[1]
work = tempfile.mkdtemp(prefix="vorel-routes-bench-")
procs = []
RANGE = 1024000


def cleanup():
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except Exception:
            pass
    shutil.rmtree(work, ignore_errors=True)


def start_core(tracks):
    out = open(os.path.join(work, "core.out"), "w+")
    env = dict(os.environ, VOREL_TRACKS_DIR=tracks)
    env.pop("DISPLAY", None)
    p = subprocess.Popen([vorel, "--headless", "--profile-dir", os.path.join(work, "profile-" + os.path.basename(tracks))],
                         stdout=out, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    procs.append(p)
    while True:
        out.seek(0)
        line = out.readline()
        if line.endswith("\n"):
            hs = json.loads(line)
            return p, hs["url"], hs["token"]
        if p.poll() is not None:
            sys.exit("the Core did not start")
        time.sleep(0.02)


def only_track(url, token):
    req = urllib.request.Request(url + "/v1/ipc/library:list", data=b"[]", method="POST",
                                 headers={"authorization": "Bearer " + token, "content-type": "application/json"})
    return json.load(urllib.request.urlopen(req))["data"][0]["id"]


def peak_rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def best(f, n=3):
    return min(f() for _ in range(n))


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def whole(url, headers):
    return timed(["curl", "-sf", "-o", "/dev/null", *headers, url])


def chained(url, headers, size):
    cmd = ["curl", "-sf"]
    off = 0
    while off < size:
        if off:
            cmd.append("--next")
        cmd += [*headers, "-r", "%d-%d" % (off, min(off + RANGE, size) - 1), "-o", "/dev/null", url]
        off += RANGE
    return timed(cmd)


def wrk(url, token, size, length=RANGE, conns=16):
    lua = os.path.join(work, "ranges.lua")
    with open(lua, "w") as f:
        f.write('math.randomseed(7)\n'
                'request = function()\n'
                '  local first = math.random(0, %d)\n'
                '  local h = {["Range"] = "bytes=" .. first .. "-" .. (first + %d)}\n'
                '%s'
                '  return wrk.format("GET", nil, h)\n'
                'end\n' % (size - length, length - 1,
                           '  h["Authorization"] = "Bearer %s"\n' % token if token else ""))
    out = subprocess.run(["wrk", "-t4", "-c%d" % conns, "-d5s", "-s", lua, url], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def nginx(root):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        # The scratch folder is private: the worker reads it as the same user.
        user = "user root;\n" if os.geteuid() == 0 else ""
        f.write(user + "daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/nginx.err;\n"
                # No tcp_nopush: with it, nginx holds each 64 KiB answer's
                # tail for the client's delayed acknowledgement (40 ms).
                "events {}\nhttp { access_log off; sendfile on;\n"
                " server { listen 127.0.0.1:18093; root %s; } }\n" % (work, work, root))
    p = subprocess.Popen([kit.nginx_program(), "-c", conf, "-p", work], start_new_session=True,
                         stderr=subprocess.DEVNULL)
    procs.append(p)
    for _ in range(500):
        try:
            urllib.request.urlopen("http://127.0.0.1:18093/")
        except urllib.error.HTTPError:
            return
        except Exception:
            time.sleep(0.02)


try:
    print("CPU:", kit.cpu_model())
    tracks = os.path.join(work, "tracks")
    os.makedirs(tracks)
    subprocess.run(["sox", "-n", "-r", "48000", "-b", "24", "-c", "2", os.path.join(tracks, "Ten.wav"),
                    "synth", "600", "sine", "220", "pinknoise", "gain", "-6"], check=True)
    core, url, token = start_core(tracks)
    tid = only_track(url, token)
    path = os.path.join(tracks, tid, "audio.wav")
    size = os.path.getsize(path)
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL)  # warm cache
    nginx(os.path.dirname(path))
    core_url = "%s/v1/media/track/%s" % (url, tid)
    ngx_url = "http://127.0.0.1:18093/audio.wav"
    auth = ["-H", "authorization: Bearer " + token]
    print("file: %d bytes" % size)
    cw, nw = best(lambda: whole(core_url, auth)), best(lambda: whole(ngx_url, []))
    print("whole GET:      core %.3f s (%.0f MB/s), nginx %.3f s (%.0f MB/s), core/nginx throughput %.2f"
          % (cw, size / cw / 1e6, nw, size / nw / 1e6, nw / cw))
    cc, nc = best(lambda: chained(core_url, auth, size)), best(lambda: chained(ngx_url, [], size))
    print("chained ranges: core %.3f s, nginx %.3f s, core/nginx time %.2f" % (cc, nc, cc / nc))
    cr, nr = wrk(core_url, token, size), wrk(ngx_url, None, size)
    print("wrk ranges:     core %.0f req/s, nginx %.0f req/s, core/nginx %.2f" % (cr, nr, cr / nr))
    # Small ranges, as a player seeking around asks for: three rounds, each
    # ratio taken within its round.
    small = []
    for _ in range(3):
        cs, ns = wrk(core_url, token, size, 65536), wrk(ngx_url, None, size, 65536)
        small.append((cs, ns, cs / ns))
    for cs, ns, r in small:
        print("wrk 64 KiB:     core %.0f req/s, nginx %.0f req/s, core/nginx %.2f" % (cs, ns, r))
    print("wrk 64 KiB:     median core/nginx %.2f (target >= 0.7)"
          % sorted(r for _, _, r in small)[1])
    # Memory given back: the Core's RSS idle, under 256 connections asking
    # for 1,024,000-byte ranges, and 10 s after that load ended.
    time.sleep(3)
    idle = rss_kib(core.pid)
    wrk(core_url, token, size, RANGE, 256)
    loaded = peak_rss_kib(core.pid)
    time.sleep(10)
    after = rss_kib(core.pid)
    print("core RSS:       idle %d KiB, peak %d KiB under wrk -c256, %d KiB 10 s after; "
          "%+d KiB over idle (target <= 30 MB)" % (idle, loaded, after, after - idle))
    rss_small = peak_rss_kib(core.pid)
    # The same with a 512 MiB file.
    big_tracks = os.path.join(work, "big")
    os.makedirs(big_tracks)
    subprocess.run(["sox", "-n", "-r", "48000", "-b", "24", "-c", "2", os.path.join(big_tracks, "Big.wav"),
                    "synth", "1864", "sine", "220", "gain", "-6"], check=True)
    core2, url2, token2 = start_core(big_tracks)
    tid2 = only_track(url2, token2)
    u2 = "%s/v1/media/track/%s" % (url2, tid2)
    a2 = ["-H", "authorization: Bearer " + token2]
    big_size = os.path.getsize(os.path.join(big_tracks, tid2, "audio.wav"))
    whole(u2, a2)
    chained(u2, a2, big_size)
    wrk(u2, token2, big_size)
    rss_big = peak_rss_kib(core2.pid)
    print("core peak RSS:  %d KiB (%d-byte file), %d KiB (%d-byte file), difference %d KiB"
          % (rss_small, size, rss_big, big_size, rss_big - rss_small))
finally:
    cleanup()
