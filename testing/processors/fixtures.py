"""Audio fixtures made with sox: click tracks, drum patterns, triad
progressions, tones, silence and exact lengths, in several formats."""
import os
import subprocess

NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
CLICK_BPMS = [60, 72, 85, 90, 100, 110, 120, 128, 140, 150, 160, 174, 190, 200]


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True)


def click_track(path, bpm, seconds=12.0, rate=44100, fmt=()):
    beats = max(2, round(seconds * bpm / 60))
    gap = 60.0 / bpm - 0.01
    sox("-n", "-r", rate, *fmt, path, "synth", "0.01", "sine", "1000", "pad", "0", f"{gap:.6f}",
        "repeat", beats - 1)


def drum_pattern(path, bpm, folder, seconds=12.0):
    """Kick on beats 1 and 3, snare on 2 and 4, hats on every eighth."""
    beat = 60.0 / bpm
    bars = max(2, round(seconds / (4 * beat)))
    kick = os.path.join(folder, f"kick{bpm}.wav")
    snare = os.path.join(folder, f"snare{bpm}.wav")
    hat = os.path.join(folder, f"hat{bpm}.wav")
    sox("-n", "-r", 44100, kick, "synth", "0.08", "sine", "60", "fade", "0", "0.08", "0.07",
        "pad", "0", f"{2 * beat - 0.08:.6f}", "repeat", 2 * bars - 1)
    sox("-n", "-r", 44100, snare, "synth", "0.05", "whitenoise", "vol", "0.5", "pad",
        f"{beat:.6f}", f"{beat - 0.05:.6f}", "repeat", 2 * bars - 1)
    sox("-n", "-r", 44100, hat, "synth", "0.02", "whitenoise", "highpass", "7000", "vol", "0.3",
        "pad", "0", f"{beat / 2 - 0.02:.6f}", "repeat", 8 * bars - 1)
    sox("-m", kick, snare, hat, path)


def chord_notes(tonic, minor):
    """I-IV-V-I (major) or i-iv-V-i (minor) as semitone offsets from A440,
    tonic pitch class 0..11 placed in the octave from C4."""
    root = tonic - 9  # C4 is 9 semitones below A4
    third = 3 if minor else 4
    chords = [
        (0, third, 7),
        (5, 5 + third, 12),
        (7, 11, 14),  # V is major in both modes
        (0, third, 7),
    ]
    return [[root + n for n in c] for c in chords]


def progression(path, tonic, minor, folder, harmonics=1, chord_seconds=2):
    parts = []
    for i, notes in enumerate(chord_notes(tonic, minor)):
        part = os.path.join(folder, f"chord_{tonic}_{int(minor)}_{harmonics}_{i}.wav")
        synth = []
        for n in notes:
            for h in range(1, harmonics + 1):
                synth += ["sine", f"{440 * 2 ** (n / 12) * h:.4f}"]
        # one channel per partial: the decoder's mean mixes them
        sox("-n", "-r", 44100, part, "synth", chord_seconds, *synth)
        if harmonics > 1:
            mono = part + ".mono.wav"
            sox(part, "-c", "1", mono)
            os.replace(mono, part)
        parts.append(part)
    sox(*parts, path)


def trimmed(path, source, samples):
    sox(source, path, "trim", "0s", f"{samples}s")
