"""Pitch accuracy of the module's detector and of its corrected output, measured the field's way (mir_eval):
raw pitch and raw chroma accuracy within 50 and 10 cents, voicing recall and false alarm, octave errors,
on synthetic takes whose F0 is known exactly, generated here. The corrected output (hard-tuned, to the
chromatic scale) is measured by a plain estimator of its own (normalised autocorrelation, not the module's
detector): the share of its frames within 10 cents of the note the take aims at.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/accuracy.py [--quick]
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import sys

import mir_eval
import numpy as np

import verinel

# Seconds of silence between notes: the stretches the voicing false alarm is counted on.
GAP_SECONDS = 0.25
# Unvoiced frames this near a note count as its edge, not as silence: the detector's segment (28 ms at
# 48 kHz on the normal range) and the tracker's 30 ms hold reach that far.
SILENCE_MARGIN_SECONDS = 0.06
# Seconds after each note's onset left out of the corrected output's share: the glide onto the note.
SETTLE_SECONDS = 0.08


@dataclasses.dataclass(frozen=True)
class Take:
    """A melody of notes (MIDI, each sung `detune` cents off), with vibrato and a glide into each note."""

    name: str
    notes: tuple[int, ...]
    detune_cents: tuple[float, ...]
    note_seconds: float = 0.6
    vibrato_cents: float = 35.0
    vibrato_hz: float = 5.5
    glide_seconds: float = 0.06
    snr_db: float | None = None  # breath noise mixed at this SNR; None: clean


def melody_truth(take: Take, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """F0 in Hz (0 where silent) and the note aimed at (-1 where silent) at `times`."""
    period = take.note_seconds + GAP_SECONDS
    index = np.floor(times / period).astype(int)
    within = times - index * period
    sounding = (index >= 0) & (index < len(take.notes)) & (within < take.note_seconds)
    safe = np.clip(index, 0, len(take.notes) - 1)
    notes = np.asarray(take.notes, dtype=float)[safe]
    detune = np.asarray(take.detune_cents)[safe] / 100.0
    previous = np.asarray((take.notes[0],) + take.notes[:-1], dtype=float)[safe] + detune
    # A glide from the previous note's pitch into the note, then vibrato growing in over 0.2 s.
    glide = np.clip(within / take.glide_seconds, 0.0, 1.0)
    pitch = previous + (notes + detune - previous) * (0.5 - 0.5 * np.cos(np.pi * glide))
    depth = take.vibrato_cents / 100.0 * np.clip(within / 0.2, 0.0, 1.0)
    pitch = pitch + depth * np.sin(2 * np.pi * take.vibrato_hz * within)
    hertz = 440.0 * 2.0 ** ((pitch - 69.0) / 12.0)
    return np.where(sounding, hertz, 0.0), np.where(sounding, notes, -1.0)


def synthesise(take: Take, rate: float, seed: int = 1) -> np.ndarray:
    """Harmonic tone (12 harmonics, 1/k amplitudes, below Nyquist) on the truth's F0, with breath noise."""
    period = take.note_seconds + GAP_SECONDS
    frames = int(round((len(take.notes) * period + GAP_SECONDS) * rate))
    times = np.arange(frames) / rate
    hertz, _ = melody_truth(take, times)
    phase = 2 * np.pi * np.cumsum(hertz) / rate
    tone = np.zeros(frames)
    for k in range(1, 13):
        tone += np.where(k * hertz < 0.45 * rate, np.sin(k * phase) / k, 0.0)
    # Short fades at each note's ends, so no note starts with a click.
    envelope = np.convolve((hertz > 0).astype(float), np.hanning(int(0.01 * rate)), mode="same")
    tone *= 0.25 * envelope / max(envelope.max(), 1e-9)
    if take.snr_db is not None:
        rng = np.random.default_rng(seed)
        noise = rng.standard_normal(frames)
        # Breath: noise band-limited by a one-pole low-pass, over the whole take (gaps too).
        smoothed = np.empty(frames)
        state = 0.0
        for i, value in enumerate(noise):
            state += 0.3 * (value - state)
            smoothed[i] = state
        voiced = tone[hertz > 0]
        signal_power = float(np.mean(voiced**2)) if voiced.size else 1e-6
        smoothed *= math.sqrt(signal_power / 10 ** (take.snr_db / 10) / float(np.mean(smoothed**2)))
        tone = tone + smoothed
    return tone.astype(np.float32)


def autocorrelation_f0(audio: np.ndarray, rate: float, times: np.ndarray, lowest: float, highest: float) -> np.ndarray:
    """A plain estimator: the lag of the highest normalised autocorrelation over a 40 ms window centred on
    each time, refined by a parabola; 0 where the window is silent or aperiodic."""
    window = int(0.04 * rate)
    shortest, longest = int(rate / highest), int(math.ceil(rate / lowest))
    estimates = np.zeros(len(times))
    for i, t in enumerate(times):
        start = int(round(t * rate)) - window // 2
        if start < 0 or start + window + longest + 2 >= len(audio):
            continue
        x = audio[start : start + window + longest + 2].astype(float)
        head = x[:window]
        energy = float(head @ head)
        if energy < 1e-6 * window:
            continue
        scores = np.array(
            [
                (head @ x[lag : lag + window]) / math.sqrt(energy * float(x[lag : lag + window] @ x[lag : lag + window]) + 1e-12)
                for lag in range(shortest - 1, longest + 2)
            ]
        )
        inner = scores[1:-1]
        best = int(np.argmax(inner))
        # The shortest lag within 3 % of the best, so an octave below does not win on a near tie.
        for candidate in range(len(inner)):
            if inner[candidate] >= 0.97 * inner[best] and (candidate == 0 or inner[candidate] >= inner[candidate - 1]):
                if candidate + 1 < len(inner) and inner[candidate] >= inner[candidate + 1]:
                    best = candidate
                    break
        if inner[best] < 0.8:
            continue
        a, b, c = scores[best], scores[best + 1], scores[best + 2]
        offset = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
        estimates[i] = rate / (shortest + best + offset)
    return estimates


@dataclasses.dataclass
class Figures:
    rpa50: float
    rpa10: float
    rca50: float
    rca10: float
    recall: float
    false_alarm: float
    octave_errors: float
    false_alarm_in_silence: float  # over unvoiced frames at least SILENCE_MARGIN_SECONDS from a note
    corrected_within10: float | None = None


def detector_figures(take: Take, rate: float, input_range: str) -> tuple[Figures, np.ndarray, verinel.Result]:
    audio = synthesise(take, rate)
    result = verinel.correct(audio, rate, input=input_range, speed=0)
    frames = result.f0_frames
    times = frames[:, 0] / rate
    est_hz = np.where(frames[:, 1] >= 0, 440.0 * 2.0 ** ((frames[:, 1] - 69.0) / 12.0), 0.0)
    ref_hz, _ = melody_truth(take, times)
    ref_v, ref_c, est_v, est_c = mir_eval.melody.to_cent_voicing(times, ref_hz, times, est_hz)
    recall, false_alarm = mir_eval.melody.voicing_measures(ref_v, est_v)
    both = (ref_v > 0) & (est_v > 0)
    margin = int(round(SILENCE_MARGIN_SECONDS * rate / max(1.0, float(np.median(np.diff(frames[:, 0]))))))
    near_voice = np.convolve((ref_v > 0).astype(float), np.ones(2 * margin + 1), mode="same") > 0
    silence = ~near_voice
    difference = np.abs(est_c - ref_c)
    octave = both & (np.abs(difference - 1200 * np.round(difference / 1200)) < 50) & (np.round(difference / 1200) >= 1)
    figures = Figures(
        rpa50=mir_eval.melody.raw_pitch_accuracy(ref_v, ref_c, est_v, est_c, cent_tolerance=50),
        rpa10=mir_eval.melody.raw_pitch_accuracy(ref_v, ref_c, est_v, est_c, cent_tolerance=10),
        rca50=mir_eval.melody.raw_chroma_accuracy(ref_v, ref_c, est_v, est_c, cent_tolerance=50),
        rca10=mir_eval.melody.raw_chroma_accuracy(ref_v, ref_c, est_v, est_c, cent_tolerance=10),
        recall=recall,
        false_alarm=false_alarm,
        octave_errors=float(np.sum(octave)) / max(1, int(np.sum(ref_v > 0))),
        false_alarm_in_silence=float(np.mean(est_v[silence] > 0)) if np.any(silence) else 0.0,
    )
    return figures, audio, result


def corrected_share(take: Take, rate: float, result: verinel.Result, lowest: float) -> float:
    """Share of the output's steady frames (each note after SETTLE_SECONDS) within 10 cents of its note."""
    times = np.arange(0.0, len(result.audio) / rate, 0.01)
    _, aimed = melody_truth(take, times)
    period = take.note_seconds + GAP_SECONDS
    within = times - np.floor(times / period) * period
    steady = (aimed >= 0) & (within > SETTLE_SECONDS) & (within < take.note_seconds - 0.03)
    measured = autocorrelation_f0(result.audio, rate, times[steady], lowest * 0.8, 1600.0)
    cents = 1200 * np.log2(np.maximum(measured, 1e-9) / (440.0 * 2.0 ** ((aimed[steady] - 69.0) / 12.0)))
    return float(np.mean((measured > 0) & (np.abs(cents) <= 10.0)))


VOICES = {
    # name: notes, the lowest Hz they reach (with vibrato and detune)
    "low male": ((40, 43, 45, 47, 45, 43, 48, 40), 78.0),
    "high female": ((72, 76, 79, 74, 77, 81, 76, 72), 500.0),
    "mid melody": ((57, 60, 64, 62, 65, 69, 64, 60), 210.0),
}
DETUNE = (22.0, -31.0, 38.0, -18.0, 27.0, -40.0, 15.0, -25.0)


def cases(quick: bool):
    rates = (48000.0,) if quick else (44100.0, 48000.0, 96000.0)
    noises = (None,) if quick else (None, 20.0, 10.0)
    voices = ("mid melody",) if quick else tuple(VOICES)
    for voice in voices:
        notes, lowest = VOICES[voice]
        for snr in noises:
            take = Take(voice, notes, DETUNE, snr_db=snr)
            for rate in rates:
                for facts_index, (range_name, range_hz) in enumerate((("high", 160.0), ("normal", 90.0), ("low", 55.0))):
                    if quick and range_name != "normal":
                        continue
                    if lowest * 2 ** (-1 / 12) < range_hz:  # the range does not reach the voice
                        continue
                    yield take, rate, range_name, lowest


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the smallest case only")
    arguments = parser.parse_args(argv)
    print("| take | noise | rate | input | RPA 50 | RPA 10 | RCA 50 | RCA 10 | voicing recall | false alarm | in silence | octave errors | corrected within 10 cents |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for take, rate, range_name, lowest in cases(arguments.quick):
        figures, _, result = detector_figures(take, rate, range_name)
        share = corrected_share(take, rate, result, lowest)
        noise = "clean" if take.snr_db is None else f"{take.snr_db:g} dB SNR"
        print(
            f"| {take.name} | {noise} | {rate / 1000:g} kHz | {range_name} | {figures.rpa50:.3f} | {figures.rpa10:.3f} | "
            f"{figures.rca50:.3f} | {figures.rca10:.3f} | {figures.recall:.3f} | {figures.false_alarm:.3f} | "
            f"{figures.false_alarm_in_silence:.3f} | {figures.octave_errors:.3f} | {share:.3f} |",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
