#!/usr/bin/env python3
"""The built-in detectors must agree bit for bit with dsp_reference.py.

Usage: dsp_exact_test.py HARNESS
Every fixture is decoded and analysed by HARNESS (the product's decoder and
detect), which also writes the decoded samples; the reference analyses
those samples. One harness process serves every fixture, and the reference
runs in this one. bpm, confidences, alternatives (in order), keys and failure
texts must be equal, doubles compared bit for bit.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsp_reference  # noqa: E402
import fixtures  # noqa: E402

HARNESS = sys.argv[1]
failures = []


def bits(x):
    return struct.pack("<d", float(x))


def same(a, b):
    return bits(a) == bits(b)


def compare_tempo(name, ours, ref):
    if "error" in ref or "error" in ours:
        if ours.get("error") != ref.get("error"):
            failures.append(f"{name}: tempo {ours} != reference {ref}")
        return
    rb, rc = float.fromhex(ref["bpm"]), float.fromhex(ref["confidence"])
    ok = same(ours["bpm"], rb) and same(ours["confidence"], rc)
    alts = [(a["bpm"], a["confidence"]) for a in ours["alternatives"]]
    ralts = [(float.fromhex(b), float.fromhex(c)) for b, c in ref["alternatives"]]
    ok = ok and len(alts) == len(ralts) and all(same(a, c) and same(b, d) for (a, b), (c, d) in zip(alts, ralts))
    ok = ok and ours["schemaVersion"] == 1
    if not ok:
        failures.append(f"{name}: tempo {ours} != reference {ref}")


def compare_key(name, ours, ref):
    if "error" in ref or "error" in ours:
        if ours.get("error") != ref.get("error"):
            failures.append(f"{name}: key {ours} != reference {ref}")
        return
    names = fixtures.NOTE_NAMES
    ok = ours["pitchClass"] == names[ref["pitchClass"]] and ours["mode"] == ref["mode"]
    ok = ok and same(ours["confidence"], float.fromhex(ref["confidence"]))
    alts = ours["alternatives"]
    ok = ok and len(alts) == 3 == len(ref["alternatives"])
    for a, (pc, mode, conf) in zip(alts, ref["alternatives"]):
        ok = ok and a["pitchClass"] == names[pc] and a["mode"] == mode and same(a["confidence"], float.fromhex(conf))
    if not ok:
        failures.append(f"{name}: key {ours} != reference {ref}")


cases = []


def check(name, wav, expect_tempo_error=None, expect_key_error=None):
    """Queues a fixture; compare_all analyses and compares them all."""
    cases.append((name, wav, expect_tempo_error, expect_key_error))


def compare_all():
    lines = "".join(f"{wav}\t{wav}.f32\n" for _, wav, _, _ in cases)
    out = subprocess.run([HARNESS], input=lines, check=True, capture_output=True, text=True).stdout.splitlines()
    if len(out) != len(cases):
        failures.append(f"harness answered {len(out)} of {len(cases)} fixtures")
        return
    for (name, wav, expect_tempo_error, expect_key_error), line in zip(cases, out):
        compare(name, wav + ".f32", json.loads(line), expect_tempo_error, expect_key_error)


def compare(name, samples, ours, expect_tempo_error, expect_key_error):
    if "decodeError" in ours:
        failures.append(f"{name}: decoder refused the fixture: {ours['decodeError']}")
        return
    x = dsp_reference.np.fromfile(samples, dtype="<f4").astype(dsp_reference.np.float64)
    if len(x) != ours["samples"]:
        failures.append(f"{name}: {len(x)} samples written, {ours['samples']} reported")
    ref_tempo = dsp_reference.tempo(x, 44100.0)
    ref_key = dsp_reference.key(x, 44100.0)
    compare_tempo(name, ours["tempo"], ref_tempo)
    compare_key(name, ours["key"], ref_key)
    # The failure cases must really fail, or the comparison proves little.
    if expect_tempo_error and ours["tempo"].get("error") != expect_tempo_error:
        failures.append(f"{name}: expected tempo failure {expect_tempo_error!r}, got {ours['tempo']}")
    if expect_key_error and ours["key"].get("error") != expect_key_error:
        failures.append(f"{name}: expected key failure {expect_key_error!r}, got {ours['key']}")
    os.remove(samples)
    print(f"{name}: ok" if not any(f.startswith(name + ":") for f in failures) else f"{name}: DIFF", flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="vorel-dsp-") as d:
        p = lambda n: os.path.join(d, n)  # noqa: E731
        for bpm in fixtures.CLICK_BPMS:
            fixtures.click_track(p(f"click{bpm}.wav"), bpm)
            check(f"click {bpm}", p(f"click{bpm}.wav"))
        for bpm in (90, 174):
            fixtures.drum_pattern(p(f"drums{bpm}.wav"), bpm, d)
            check(f"drums {bpm}", p(f"drums{bpm}.wav"))
        for tonic in range(12):
            for minor in (False, True):
                name = f"triads {fixtures.NOTE_NAMES[tonic]} {'minor' if minor else 'major'}"
                f = p(f"triads_{tonic}_{int(minor)}.wav")
                fixtures.progression(f, tonic, minor, d)
                check(name, f)
        fixtures.sox("-n", "-r", 44100, p("a440.wav"), "synth", "5", "sine", "440")
        check("440 Hz tone", p("a440.wav"))
        fixtures.sox("-n", "-r", 44100, p("silence.wav"), "trim", "0", "5")
        check("silence", p("silence.wav"), "audio has no measurable onsets", "audio has no tonal content")
        fixtures.trimmed(p("t161791.wav"), p("click120.wav"), 161791)
        check("161,791 samples", p("t161791.wav"), expect_tempo_error="audio is too short for tempo analysis")
        fixtures.trimmed(p("t161792.wav"), p("click120.wav"), 161792)
        check("161,792 samples", p("t161792.wav"))
        fixtures.trimmed(p("t12287.wav"), p("triads_0_0.wav"), 12287)
        check("12,287 samples", p("t12287.wav"), expect_key_error="audio is too short for key analysis")
        fixtures.trimmed(p("t12288.wav"), p("triads_0_0.wav"), 12288)
        check("12,288 samples", p("t12288.wav"))
        # The resampling and channel-mixing paths.
        fixtures.click_track(p("click120_48k.wav"), 120, rate=48000)
        check("click 120 at 48 kHz", p("click120_48k.wav"))
        fixtures.click_track(p("click128_22k.wav"), 128, rate=22050)
        check("click 128 at 22.05 kHz", p("click128_22k.wav"))
        fixtures.sox(p("drums90.wav"), "-b", "24", "-c", "2", p("drums90_s24.wav"))
        check("drums 90 stereo 24-bit", p("drums90_s24.wav"))
        fixtures.sox(p("triads_9_1.wav"), "-e", "floating-point", "-b", "32", "-r", "48000", p("am_f32_48k.wav"))
        check("A minor float 48 kHz", p("am_f32_48k.wav"))
        compare_all()
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
