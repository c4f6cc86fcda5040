"""Engine-v2 driver overhead, beside curl making the same requests.

The stand-in engine (answering after 1 ms, done at the first poll) is
installed as a plugin of the test build of the program. Fifty times in turn:
the build runs one take straight through the engine's driver (start_take to
done, timed) and one library import of a take of the same size (timed
separately), and curl makes the same two requests of a take (POST /v2/jobs
with the recipe the engine got, GET /v2/jobs/<id>) against the same stand-in. Overhead per take:
median take - median curl pair - median import; target under 5 ms. The 50
takes, run within 30 s, must make exactly one GET /v2/descriptor.

Usage: engine_bench.py <vorel_engine_test_host>
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HOST = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "..", "testing", "standins", "engine_v2_standin.py")
PLUGIN = "tq.vorel.engine.standin"
N = 50
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

DESCRIPTOR = {
    "protocolVersion": 2, "engineFamily": "standin",
    "models": [{"id": "tone", "revision": "r1"}],
    "profiles": [{"id": "fast", "label": "Fast", "modelId": "tone"}],
    "phases": ["render"],
    "operations": [{
        "id": "music.generate", "inputs": [],
        "prompt": {"required": True, "maxBytes": 4096},
        "lyrics": {"dialect": "plain", "maxBytes": 4096},
        "duration": {"minSec": 1, "maxSec": 60},
        "outputs": [{"role": "mix", "maxCount": 1}, {"role": "preview", "maxCount": 1}],
        "commonControls": ["bpm"], "advancedControls": [],
        "profileIds": ["fast"], "adapters": None, "seed": "uint32", "cancellation": True}],
}


def install(plugins, work):
    folder = os.path.join(plugins, PLUGIN, "1.0.0")
    os.makedirs(folder)
    shutil.copy(STANDIN, os.path.join(folder, "engine_v2_standin.py"))
    os.chmod(os.path.join(folder, "engine_v2_standin.py"), 0o755)
    with open(os.path.join(folder, "engine.json"), "w") as f:
        json.dump(DESCRIPTOR, f, indent=2)
    counts, recipe = os.path.join(work, "counts.json"), os.path.join(work, "recipe.json")
    manifest = {
        "id": PLUGIN, "name": "Stand-in engine", "version": "1.0.0", "kind": "engine",
        "hostMinVersion": "0.0.1", "capabilities": [], "assets": [], "license": "MIT",
        "author": {"name": "bench"},
        "executable": {"bin": "engine_v2_standin.py",
                       "args": ["--descriptor", "engine.json", "--count-file", counts, "--recipe-file", recipe,
                                "--answer-delay-ms", "1", "--done-at-first-poll"]},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"},
    }
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(plugins, PLUGIN, "current.txt"), "w") as f:
        f.write("1.0.0\n")
    return counts, recipe


def standin_endpoint(work):
    """The running stand-in's port (its last arguments) and session value."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            if not any(b"engine_v2_standin.py" in a for a in argv) or work.encode() not in b" ".join(argv):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except OSError:
            continue
        port = int(argv[argv.index(b"--port") + 1])
        return port, env.get(b"VOREL_SESSION", b"").decode()
    sys.exit("stand-in not found")


def curl(args):
    r = subprocess.run(["curl", "-s", "-w", "\n%{time_total}"] + args, capture_output=True, text=True, check=True)
    body, secs = r.stdout.rsplit("\n", 1)
    return body, float(secs) * 1e6


def main():
    work = tempfile.mkdtemp(prefix="vorel-engine-bench-")
    plugins = os.path.join(work, "plugins")
    counts, recipe_file = install(plugins, work)
    core = kit.Core(HOST, os.path.join(work, "profile"), env={"VOREL_PLUGINS_DIR": plugins},
                    stderr=subprocess.DEVNULL, curl_timeout=600)
    try:
        hs = {"url": core.url, "token": core.token}
        request = {"prompt": "a bench tone", "durationSec": 1, "preset": "fast"}

        u = urllib.parse.urlsplit(hs["url"])
        verbs = http.client.HTTPConnection(u.hostname, u.port, timeout=600)

        def bench_verb(n):
            verbs.request("POST", "/v1/ipc/test:engine-bench", body=json.dumps([request, n]),
                          headers={"Authorization": "Bearer " + hs["token"], "Content-Type": "application/json"})
            answer = json.loads(verbs.getresponse().read())
            if not answer.get("ok"):
                sys.exit("bench verb failed: %r" % answer)
            return answer["data"]["takes"], answer["data"]["imports"]

        t0 = time.monotonic()
        bench_verb(1)  # the first of the 50: starts the engine, loads its live descriptor
        with open(recipe_file) as f:
            recipe = json.load(f)["recipe"]
        port, session = standin_endpoint(work)
        base = "http://127.0.0.1:%d" % port
        # Seven takes, seven imports and seven curl pairs in turn, so that all
        # three meet the same load on a shared machine.
        takes, imports, pairs = [], [], []
        for block in range((N - 1) // 7):
            t, m = bench_verb(7)
            takes += t
            imports += m
            for i in range(7):
                staging = os.path.join(work, "curl-staging", "%d-%d" % (block, i))
                os.makedirs(staging)
                body, post_us = curl(["-X", "POST", "-H", "X-Vorel-Session: " + session,
                                      "-H", "Content-Type: application/json",
                                      "--data-binary", json.dumps({"recipe": recipe, "staging": staging}),
                                      base + "/v2/jobs"])
                jid = json.loads(body)["jobId"]
                body, get_us = curl(["-H", "X-Vorel-Session: " + session,
                                     base + "/v2/jobs/" + urllib.parse.quote(jid, safe="")])
                if json.loads(body).get("status") != "done":
                    sys.exit("curl poll not done: " + body)
                pairs.append(post_us + get_us)
        wall = time.monotonic() - t0
        with open(counts) as f:
            descriptor_gets = json.load(f).get("GET /v2/descriptor")
    finally:
        core.stop()
        shutil.rmtree(work, ignore_errors=True)

    m_take, m_pair, m_import = (statistics.median(x) / 1000 for x in (takes, pairs, imports))
    overhead = m_take - m_pair - m_import
    print("CPU: %s" % subprocess.run(["sh", "-c", "lscpu | sed -n 's/^Model name: *//p'"],
                                     capture_output=True, text=True).stdout.strip())
    print("%d takes through the driver (after a first that starts the engine): median %.2f ms"
          " (min %.2f, max %.2f); all %d took %.1f s" % (len(takes), m_take, min(takes) / 1000,
                                                        max(takes) / 1000, N, wall))
    print("curl, same POST + GET per take: median %.2f ms; library import + record + prompt: median %.2f ms"
          % (m_pair, m_import))
    print("driver overhead: %.2f ms per take (target < 5 ms); from the minima: %.2f ms"
          % (overhead, (min(takes) - min(pairs) - min(imports)) / 1000))
    print("GET /v2/descriptor for the %d takes: %s (target exactly 1, within 30 s)" % (N, descriptor_gets))


if __name__ == "__main__":
    main()
