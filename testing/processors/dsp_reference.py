#!/usr/bin/env python3
"""An independent tempo and key detector over decoded float32 samples.

Written from the detector descriptions alone, with the same fixed
arithmetic: double precision, every sum left to right (numpy.cumsum keeps
the order; numpy.sum and dot do not), complex products written out, the C
library's cos, sin, log2 (math module) and hypot (numpy.hypot).

Usage: dsp_reference.py SAMPLES.f32 SAMPLE_RATE  -> one JSON object on stdout:
  {"tempo": {"bpm":..., "confidence":..., "alternatives": [[bpm, conf], ...]} | {"error": text},
   "key": {"pitchClass": i, "mode": "major"|"minor", "confidence":...,
           "alternatives": [[pc, mode, conf], ...]} | {"error": text}}
Doubles are written with float.hex so they compare bit for bit.
"""
import json
import math
import sys

import numpy as np

MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]
MINOR = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]


def ordered_sum(values):
    """Left-to-right sum starting from 0.0."""
    if len(values) == 0:
        return 0.0
    return 0.0 + float(np.cumsum(np.asarray(values, dtype=np.float64))[-1])


def window(w):
    return np.array([0.5 - 0.5 * math.cos(2 * math.pi * n / w) for n in range(w)])


def bit_reverse_order(w):
    order = list(range(w))
    j = 0
    for i in range(1, w):
        bit = w >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j ^= bit
        if i < j:
            order[i], order[j] = order[j], order[i]
    return np.array(order)


class Spectrum:
    """Radix-2 decimation-in-time FFT over a batch of frames (one row each)."""

    def __init__(self, w):
        self.w = w
        self.win = window(w)
        self.order = bit_reverse_order(w)
        # Per stage, the running twiddles of one block, by the recurrence.
        self.twiddles = []
        m = 2
        while m <= w:
            angle = -2 * math.pi / m
            sr, si = math.cos(angle), math.sin(angle)
            wr, wi = 1.0, 0.0
            tr, ti = [], []
            for _ in range(m // 2):
                tr.append(wr)
                ti.append(wi)
                wr, wi = wr * sr - wi * si, wr * si + wi * sr
            self.twiddles.append((m, np.array(tr), np.array(ti)))
            m *= 2

    def magnitudes(self, frames):
        """frames: (count, w) float64 samples -> (count, w/2) magnitudes.

        The frames are held transposed, one column each, so that every
        butterfly of a stage is one long contiguous numpy loop over all the
        frames at once; each element still sees the same products and sums as
        the textbook form, on one pair of buffers without a fresh array per
        stage."""
        n = self.w
        rows = frames.shape[0]
        re = np.ascontiguousarray(np.multiply(frames, self.win)[:, self.order].T)
        im = np.zeros_like(re)
        t_re = np.empty(n // 2 * rows)
        t_im = np.empty(n // 2 * rows)
        scratch = np.empty(n // 2 * rows)
        for m, tr, ti in self.twiddles:
            half = m // 2
            r3 = re.reshape(n // m, m, rows)
            i3 = im.reshape(n // m, m, rows)
            shape = (n // m, half, rows)
            self._butterfly(tr[:, None], ti[:, None], r3[:, :half], i3[:, :half], r3[:, half:], i3[:, half:],
                            t_re.reshape(shape), t_im.reshape(shape), scratch.reshape(shape))
        return np.hypot(re[: n // 2], im[: n // 2]).T

    @staticmethod
    def _butterfly(tr, ti, a_re, a_im, x_re, x_im, t_re, t_im, scratch):
        # t = w * x, written out: (tr*x_re - ti*x_im, tr*x_im + ti*x_re)
        np.multiply(tr, x_re, out=t_re)
        np.multiply(ti, x_im, out=scratch)
        np.subtract(t_re, scratch, out=t_re)
        np.multiply(tr, x_im, out=t_im)
        np.multiply(ti, x_re, out=scratch)
        np.add(t_im, scratch, out=t_im)
        # x = a - t, then a = a + t
        np.subtract(a_re, t_re, out=x_re)
        np.add(a_re, t_re, out=a_re)
        np.subtract(a_im, t_im, out=x_im)
        np.add(a_im, t_im, out=a_im)


_spectra = {}


def spectrum(w):
    """The Spectrum of width w, made once per process."""
    if w not in _spectra:
        _spectra[w] = Spectrum(w)
    return _spectra[w]


def frames_of(x, count, w, hop, batch):
    """Yields (first index, frames) in batches; samples past the end are 0."""
    need = (count - 1) * hop + w if count else 0
    if need <= len(x):
        padded = np.ascontiguousarray(x, dtype=np.float64)
    else:
        padded = np.zeros(need)
        padded[: len(x)] = x
    view = np.lib.stride_tricks.as_strided(padded, shape=(count, w), strides=(hop * padded.strides[0], padded.strides[0]),
                                           writeable=False)
    for first in range(0, count, batch):
        yield first, view[first : first + batch]


def clamp01(v):
    return min(max(v, 0.0), 1.0)


def tempo(x, rate):
    n = len(x)
    f_count = (n - 1024) // 512 if n >= 1024 else 0
    fps = rate * 0.001953125
    p = fps * 60
    min_lag = max(0, math.floor(p / 210))
    max_lag = max(0, math.ceil(p / 50))
    lags = 3 * max_lag + 2
    if f_count < lags:
        return {"error": "audio is too short for tempo analysis"}
    spec = spectrum(1024)
    mags = np.empty((f_count, 512))
    for first, block in frames_of(x, f_count, 1024, 512, 32):
        mags[first : first + len(block)] = spec.magnitudes(block)
    diff = mags[1:] - mags[:-1]
    pos = np.where(diff > 0, diff, 0.0)
    flux = np.zeros(f_count)
    if f_count > 1:
        flux[1:] = 0.0 + np.cumsum(pos, axis=1)[:, -1]
    onset = np.empty(f_count)
    for f in range(f_count):
        lo, hi = max(0, f - 16), min(f_count - 1, f + 16)
        mean = ordered_sum(flux[lo : hi + 1]) / (hi - lo + 1)
        onset[f] = max(0.0, flux[f] - mean)
    ac = [0.0] * lags
    for l in range(lags):
        if l >= f_count:
            break
        ac[l] = ordered_sum(onset[: f_count - l] * onset[l:])
    if not ac[0] > 0:
        return {"error": "audio has no measurable onsets"}
    s = [0.0] * (max_lag + 1)
    for l in range(min_lag, max_lag + 1):
        s[l] = (ac[l] + 0.5 * ac[2 * l] + 0.25 * ac[3 * l]) / (1.75 * ac[0])
    peaks = [l for l in range(min_lag + 1, max_lag) if s[l] > s[l - 1] and s[l] >= s[l + 1]]
    if not peaks:
        return {"error": "audio has no stable tempo"}
    peaks.sort(key=lambda l: -s[l])  # stable
    best = peaks[0]
    d = (s[best - 1] - 2 * s[best]) + s[best + 1]
    delta = 0.0 if d == 0 else min(max(((s[best - 1] - s[best + 1]) * 0.5) / d, -0.5), 0.5)
    bpm = p / (best + delta)
    alternatives = []
    for lag in peaks[1:4]:
        t = p / lag
        if abs(t - bpm) > 1:
            alternatives.append([t.hex(), clamp01(s[lag]).hex()])
    return {"bpm": bpm.hex(), "confidence": clamp01(s[best]).hex(), "alternatives": alternatives}


def pearson(x, y):
    sx = 0.0
    for v in x:
        sx += v
    sy = 0.0
    for v in y:
        sy += v
    mx, my = sx / 12, sy / 12
    cov = vx = vy = 0.0
    for k in range(12):
        cov += (x[k] - mx) * (y[k] - my)
    for k in range(12):
        vx += (x[k] - mx) * (x[k] - mx)
    for k in range(12):
        vy += (y[k] - my) * (y[k] - my)
    v = vx * vy
    return cov / math.sqrt(v) if v > 0 else 0.0


def key(x, rate):
    n = len(x)
    if n < 12288:
        return {"error": "audio is too short for key analysis"}
    f_count = (n - 8192) // 4096
    bins_of = [[] for _ in range(12)]
    for j in range(1, 4096):
        f = j * rate * 0.0001220703125
        if f < 55:
            continue
        if f > 5000:
            break
        note = math.floor(12 * math.log2(f / 440) + 69 + 0.5)
        bins_of[note % 12].append(j)
    spec = spectrum(8192)
    chroma = [0.0] * 12
    for _, block in frames_of(x, f_count, 8192, 4096, 16):
        mags = spec.magnitudes(block)
        for pc in range(12):
            if bins_of[pc]:
                # frame by frame, bin by bin: the order of the flattened rows
                chroma[pc] = float(np.cumsum(np.concatenate([[chroma[pc]], mags[:, bins_of[pc]].ravel()]))[-1])
    if all(c == 0 for c in chroma):
        return {"error": "audio has no tonal content"}
    candidates = []
    for t in range(12):
        rotated = [chroma[(t + k) % 12] for k in range(12)]
        candidates.append((t, "major", pearson(rotated, MAJOR)))
        candidates.append((t, "minor", pearson(rotated, MINOR)))
    candidates.sort(key=lambda c: -c[2])  # stable
    t, mode, r = candidates[0]
    return {
        "pitchClass": t,
        "mode": mode,
        "confidence": clamp01(r).hex(),
        "alternatives": [[c[0], c[1], clamp01(c[2]).hex()] for c in candidates[1:4]],
    }


def main():
    samples = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    rate = float(sys.argv[2])
    print(json.dumps({"tempo": tempo(samples, rate), "key": key(samples, rate)}))


if __name__ == "__main__":
    main()
