#!/usr/bin/env python3
"""Accuracy figures of the built-in detectors beside aubio (figures, not
assertions): tempo on click tracks and drum patterns, keys on triad
progressions in all 24 keys with two timbres.

Usage: accuracy.py HARNESS   (the dsp harness of testing/processors)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(top, "testing", "processors"))
import fixtures  # noqa: E402

import aubio  # noqa: E402

HARNESS = sys.argv[1]


def ours(wav):
    out = subprocess.run([HARNESS, wav, wav + ".f32"], check=True, capture_output=True, text=True).stdout
    os.remove(wav + ".f32")
    return json.loads(out)


def aubio_tempo_cmd(wav):
    out = subprocess.run(["aubio", "tempo", "-i", wav], capture_output=True, text=True).stdout.split()
    try:
        return float(out[0])
    except (IndexError, ValueError):
        return float("nan")


def aubiotrack_median(wav):
    out = subprocess.run(["aubiotrack", "-i", wav], capture_output=True, text=True).stdout.split()
    beats = [float(x) for x in out]
    if len(beats) < 2:
        return float("nan")
    return 60.0 / statistics.median(b - a for a, b in zip(beats, beats[1:]))


def aubio_python_bpm(wav):
    src = aubio.source(wav, 0, 512)
    t = aubio.tempo("default", 1024, 512, src.samplerate)
    while True:
        samples, read = src()
        t(samples)
        if read < 512:
            break
    return t.get_bpm()


def errors(bpm, truth):
    if bpm != bpm:
        return "   n/a", "   n/a"
    plain = abs(bpm - truth) / truth * 100
    octave = min(abs(k * bpm - truth) / truth for k in (1, 2, 3, 0.5, 1 / 3)) * 100
    return f"{plain:6.2f}", f"{octave:6.2f}"


def main():
    with tempfile.TemporaryDirectory(prefix="vorel-accuracy-") as d:
        rows = []
        cases = [(f"click {b}", b, lambda p, b=b: fixtures.click_track(p, b, seconds=30)) for b in fixtures.CLICK_BPMS]
        cases += [(f"drums {b}", b, lambda p, b=b: fixtures.drum_pattern(p, b, d, seconds=30)) for b in (90, 174)]
        print("tempo: truth | ours | aubio tempo | aubiotrack median | aubio get_bpm()  (error %, octave-tolerant error %)")
        for name, truth, make in cases:
            wav = os.path.join(d, name.replace(" ", "_") + ".wav")
            make(wav)
            o = ours(wav)["tempo"]
            values = [o.get("bpm", float("nan")), aubio_tempo_cmd(wav), aubiotrack_median(wav), aubio_python_bpm(wav)]
            cells = []
            for v in values:
                e, oe = errors(v, truth)
                cells.append(f"{v:8.2f} ({e}, {oe})")
            print(f"{name:10} {truth:4} | " + " | ".join(cells))
            rows.append(values)
        for i, label in enumerate(["ours", "aubio tempo", "aubiotrack", "get_bpm"]):
            within = sum(1 for r, (_, t, _) in zip(rows, cases) if r[i] == r[i] and abs(r[i] - t) / t <= 0.04)
            octave = sum(1 for r, (_, t, _) in zip(rows, cases)
                         if r[i] == r[i] and min(abs(k * r[i] - t) / t for k in (1, 2, 3, 0.5, 1 / 3)) <= 0.04)
            print(f"  {label}: {within}/{len(rows)} within 4 %, {octave}/{len(rows)} octave-tolerant within 4 %")

        names = fixtures.NOTE_NAMES
        print("keys (out of 24): exact | fifth | relative | parallel | other")
        for harmonics, timbre in ((1, "pure sines"), (6, "six-harmonic tones")):
            counts = {"exact": 0, "fifth": 0, "relative": 0, "parallel": 0, "other": 0}
            for tonic in range(12):
                for minor in (False, True):
                    wav = os.path.join(d, f"key_{tonic}_{int(minor)}_{harmonics}.wav")
                    fixtures.progression(wav, tonic, minor, d, harmonics=harmonics)
                    k = ours(wav)["key"]
                    pc, mode = names.index(k["pitchClass"]), k["mode"]
                    truth_mode = "minor" if minor else "major"
                    if pc == tonic and mode == truth_mode:
                        counts["exact"] += 1
                    elif mode == truth_mode and pc in ((tonic + 7) % 12, (tonic + 5) % 12):
                        counts["fifth"] += 1
                    elif mode != truth_mode and pc == ((tonic + 9) % 12 if not minor else (tonic + 3) % 12):
                        counts["relative"] += 1
                    elif mode != truth_mode and pc == tonic:
                        counts["parallel"] += 1
                    else:
                        counts["other"] += 1
            print(f"  {timbre:20} " + " | ".join(f"{k} {v}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
