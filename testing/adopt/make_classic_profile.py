#!/usr/bin/env python3
"""Makes a classic profile folder and prints what an adoption takes from it.

make_classic_profile.py PROFILE [--audio-mib N] [--copy-mib N] [--data-dir DIR]
                        [--override tracks|plugins|adapters=DIR] [--adopted]

Prints one JSON object {"env": {...}, "files": [{"root", "rel", "kind"}, ...],
"tracks": [{"id", "name"}, ...]}: every file the adoption backs up, in walk
order (byte order per folder, depth first), stated from what this script
wrote, and the tracks of its library document.
"""
import argparse
import json
import os
import struct
import sys
import wave

LOG_BYTES = 20_000_000
# Three track ids of the library's own form (26 lower-case base-32 digits).
TRACK_IDS = ["01jh2c" + "0" * 19 + str(i) for i in (1, 2, 3)]
FAMILY_ROOT = {"tracks": "Tracks", "plugins": "Plugins", "adapters": "Adapters"}
FAMILY_ENV = {"tracks": "VOREL_TRACKS_DIR", "plugins": "VOREL_PLUGINS_DIR",
              "adapters": "VOREL_ADAPTERS_DIR"}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def write_wav(path, size_bytes, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = max(1, size_bytes // 4)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        chunk = 65536
        done = 0
        while done < frames:
            n = min(chunk, frames - done)
            w.writeframes(struct.pack("<h", seed % 30000) * (2 * n))
            done += n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("profile")
    ap.add_argument("--audio-mib", type=float, default=8)
    ap.add_argument("--copy-mib", type=float, default=0)
    ap.add_argument("--data-dir")
    ap.add_argument("--override", action="append", default=[])
    ap.add_argument("--adopted", action="store_true")
    a = ap.parse_args()
    if os.path.exists(a.profile):
        sys.exit("profile exists")
    p = os.path.abspath(a.profile)
    os.makedirs(p)
    env = {}
    data = p
    if a.data_dir:
        data = os.path.abspath(a.data_dir)
        os.makedirs(data, exist_ok=True)
        env["VOREL_DATA_DIR"] = data
    overrides = {}
    for o in a.override:
        fam, path = o.split("=", 1)
        overrides[fam] = os.path.abspath(path)
        os.makedirs(overrides[fam], exist_ok=True)
        env[FAMILY_ENV[fam]] = overrides[fam]

    # The profile folder: documents taken and not taken.
    write(f"{p}/Local State", "{}")
    write(f"{p}/install-id", "iid")
    write(f"{p}/cloud-provider-keys.json", '{"openai":"sk-plain"}')
    write(f"{p}/stem-jobs.json.corrupt", "{")
    write(f"{p}/stem-jobs.json.tmp", "{")
    write(f"{p}/notes.txt", "not taken")
    write(f"{p}/lockfile", "")
    write(f"{p}/cache/blob", "x")
    os.symlink("/etc", f"{p}/stray-link")

    written_tracks = []

    def tree(base, fam_prefix):
        """Writes one data tree; answers [(rel below base, kind)] in walk order."""
        out = []
        audio = int(a.audio_mib * 1048576)
        write(f"{base}/logs/main.log", b"l" * (LOG_BYTES - 5) + b"tail!")
        write(f"{base}/logs/sidecar-x.log", "short log")
        write(f"{base}/logs/main.log.part", "p")
        write(f"{base}/logs/old/x.log", "old")
        # The track document in this edition's own form, so the adopted
        # library lists exactly these three.
        tracks = {"version": 1, "tracks": [], "folders": [], "prompts": []}
        for i, tid in enumerate(TRACK_IDS):
            tracks["tracks"].append({
                "id": tid, "createdAt": 1735689600000 + i, "updatedAt": 1735689600000 + i,
                "name": f"Take {i}", "prompt": f"classic prompt {i}", "lyrics": None,
                "requestedDurationSec": None, "durationSec": None, "audio": None,
                "filePath": f"{base}/tracks/{tid}/audio.wav", "format": "wav", "preset": None,
                "enginePluginId": None, "enginePluginVersion": None, "generationJobId": None,
                "seed": None, "config": None, "rating": 0, "tags": [], "coverPath": None,
                "folderId": None})
            write_wav(f"{base}/tracks/{tid}/audio.wav", audio // 3 or 4, i + 1)
            write_wav(f"{base}/tracks/{tid}/preview.wav", 4096, i + 7)
            write(f"{base}/tracks/{tid}/generation.json", json.dumps({"seed": i}))
            write_wav(f"{base}/tracks/{tid}/stems/s1/vocals.wav", 4096, i + 3)
            write(f"{base}/tracks/{tid}/stems/s1/stems.json", "{}")
            write(f"{base}/tracks/{tid}/stems/.staging/x.wav", "staging")
        write(f"{base}/tracks/library.json", json.dumps(tracks))
        written_tracks.extend(tracks["tracks"])
        write_wav(f"{base}/tracks/Démo take.wav", 4096, 9)
        write(f"{base}/tracks/.t4.deleting/audio.wav", "deleting")
        write(f"{base}/training/index.json", "{}")
        write(f"{base}/training/run1/data.bin", "d" * 1000)
        write(f"{base}/training/probe-1/x", "skip")
        write(f"{base}/plugins/p1/plugin.json", "{}")
        write(f"{base}/plugins/p1/1.0/bin/tool", "bin")
        write(f"{base}/plugins/p1/2.0.staging/x", "skip")
        write(f"{base}/adapters/index.json", "{}")
        write(f"{base}/adapters/items/a1/meta.json", "{}")
        write(f"{base}/adapters/items/a1/weights.bin", "w" * 2000)
        write(f"{base}/adapters/engine-root/x", "skip")
        copy = int(a.copy_mib * 1048576)
        if copy:
            half = copy // 2
            write(f"{base}/tracks/big/a.bin", b"b" * (half // 2))
            write(f"{base}/tracks/big/b.bin", b"c" * (half - half // 2))
            small = max(1, (copy - half) // 20000)
            for i in range(20000):
                write(f"{base}/tracks/small/{i // 1000:02d}/{i:05d}.json", b"s" * small)

    tree(data, "")
    for fam, path in overrides.items():
        # an override holds the family's own tree without the family folder
        os.makedirs(path, exist_ok=True)
    for fam, path in overrides.items():
        src = f"{data}/{fam}"
        # move the family's folder to the override
        for name in os.listdir(src):
            os.rename(f"{src}/{name}", f"{path}/{name}")
        os.rmdir(src)
    if a.adopted:
        write(f"{p}/tauri-adopted.json", json.dumps(
            {"version": 1, "adoptedAt": "2025-01-01T00:00:00.000Z", "backup": None, "sealed": None},
            indent=2))

    # What is taken, walked as the adoption walks.
    def classify(c):
        n = len(c)
        last = c[-1]
        if last.endswith(".tmp") or last.endswith(".part"):
            return None
        for i in range(1, n):
            if skipped(c[:i]):
                return None
        if n == 1:
            docs = {"install-id", "Local State", "stem-jobs.json", "local-model.json",
                    "perf-settings.json", "processor-jobs.json", "model-licenses.json",
                    "engine-compute.json", "renderer-prefs.json", "engine-defaults.json",
                    "storage-location.json", "generation-queue.json"}
            if last in docs or (last.startswith("cloud-provider") and last.endswith(".json")) \
                    or (last.startswith("cloud-models-") and last.endswith(".json")) \
                    or last.startswith("diag-") or last.endswith(".corrupt"):
                return "copy"
            return None
        c1 = c[0]
        if c1 == "logs":
            return "tail" if n == 2 and last.endswith(".log") else None
        if c1 == "tracks":
            if n == 2:
                return "link" if last.endswith(".wav") else "copy"
            if c[1].startswith(".") and c[1].endswith(".deleting"):
                return "copy"
            if n == 3 and last in ("audio.wav", "preview.wav"):
                return "link"
            if n == 5 and c[2] == "stems" and last.endswith(".wav"):
                return "link"
            return "copy"
        if c1 == "training":
            return "copy" if n == 2 else "link"
        if c1 == "plugins":
            return "copy" if n <= 3 else "link"
        if c1 == "adapters":
            if n == 4 and c[1] == "items":
                return "copy" if last.endswith(".json") else "link"
            return "copy"
        return None

    def skipped(c):
        n = len(c)
        if n == 1:
            return c[0] not in ("logs", "tracks", "plugins", "training", "adapters")
        if c[0] == "training" and (c[1].startswith("probe-") or c[1].startswith("pulldown-")):
            return True
        if c[0] == "adapters" and c[1] in ("engine-root", ".removing", ".staging"):
            return True
        if c[0] == "plugins" and n >= 3 and c[2].endswith(".staging"):
            return True
        if c[0] == "tracks" and n >= 4 and c[2] == "stems" and c[3] == ".staging":
            return True
        return False

    files = []

    def walk(root_key, folder, prefix, skip):
        for name in sorted(os.listdir(folder), key=lambda s: s.encode()):
            path = os.path.join(folder, name)
            c = prefix + [name]
            if os.path.islink(path):
                continue
            if os.path.isdir(path):
                if not skipped(c):
                    walk(root_key, path, c, skip)
                continue
            kind = classify(c)
            if kind:
                files.append({"root": root_key, "rel": "/".join(c[skip:]), "kind": kind})

    walk("P", p, [], 0)
    if data != p:
        walk("H", data, [], 0)
    for fam in ("tracks", "plugins", "adapters"):
        if fam in overrides:
            walk(FAMILY_ROOT[fam], overrides[fam], [fam], 1)
    print(json.dumps({"env": env, "files": files,
                      "tracks": [{"id": t["id"], "name": t["name"]} for t in written_tracks]}))


if __name__ == "__main__":
    main()
