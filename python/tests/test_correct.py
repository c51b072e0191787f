"""Whole renders: the CLI's bits, its meters and pitch output; the analysis arrays."""

import subprocess
import warnings

import numpy as np
import pytest
import soundfile
from conftest import harmonic_tone, meters_csv, read_float32

import verinel

# (input fixture, CLI options, the same settings for correct())
CLI_CASES = [
    ("demo_input", ["--key", "A", "--scale", "minor"], dict(key="A", scale="minor")),
    ("demo_input", ["--key", "D", "--scale", "major", "--speed", "0", "--block", "300"],
     dict(key="D", scale="major", speed=0, block=300)),
    ("demo_input", ["--raw", "--key", "A", "--scale", "minor"], dict(key="A", scale="minor", aligned=False)),
    ("stereo_input", ["--key", "Eb", "--scale", "blues", "--input", "low", "--transpose", "-2", "--mix", "0.7"],
     dict(key="Eb", scale="blues", input="low", transpose=-2, mix=0.7)),
    ("stereo_input", ["--set", "ref=432", "--amount", "0.5", "--block", "64"], dict(ref=432, amount=0.5, block=64)),
]


@pytest.mark.parametrize("fixture, cli_options, settings", CLI_CASES)
def test_correct_equals_the_cli_bit_for_bit(request, tmp_path, run_cli, fixture, cli_options, settings):
    source = request.getfixturevalue(fixture)
    out, meters, pitch = tmp_path / "out.wav", tmp_path / "meters.csv", tmp_path / "pitch.wav"
    run_cli(*cli_options, "--meters", meters, "--pitch-out", pitch, source, out)
    expected, rate = read_float32(out)
    audio, _ = read_float32(source)

    result = verinel.correct(audio, rate, **settings)

    assert result.audio.dtype == np.float32 and result.audio.shape == audio.shape
    assert np.array_equal(result.audio, expected)
    expected_pitch, _ = read_float32(pitch)
    assert np.array_equal(result.pitch_out, expected_pitch[:, 0])
    rows = meters_csv(meters)
    analysis = result.analysis
    assert analysis.step == settings.get("block", verinel.DEFAULT_BLOCK)
    assert np.allclose(analysis.times, rows[:, 0], rtol=0, atol=5e-7)
    for column, values in ((1, analysis.detected_note), (2, analysis.target_note), (3, analysis.corrected_note)):
        assert np.array_equal(np.nan_to_num(values, nan=-1.0), rows[:, column].astype(np.float32))
    cents = analysis.correction_cents.astype(np.float32)
    assert np.array_equal(cents, rows[:, 4].astype(np.float32), equal_nan=True)
    assert np.array_equal(np.isnan(cents), ~analysis.voiced)


def test_mix_zero_gives_the_input_back(demo_input):
    audio, rate = read_float32(demo_input)
    assert np.array_equal(verinel.correct(audio, rate, mix=0).audio, audio)


def _tone_with_silence(rate):
    """0.3 s of silence, 1 s of a 452 Hz voice-like tone, 0.3 s of silence."""
    silence = np.zeros(int(0.3 * rate))
    return np.concatenate([silence, harmonic_tone(452.0, 1.0, rate), silence]).astype(np.float32)


def _spectral_pitch_hz(signal, rate):
    """Pitch by the fundamental's spectral peak (zero-padded FFT, parabolic interpolation), an
    estimate independent of the module's detector."""
    windowed = signal * np.hanning(len(signal))
    size = 1 << 20
    spectrum = np.abs(np.fft.rfft(windowed, size))
    lowest = int(100 * size / rate)
    peak = lowest + int(np.argmax(spectrum[lowest : int(1000 * size / rate)]))
    a, b, c = np.log(spectrum[peak - 1 : peak + 2])
    return (peak + 0.5 * (a - c) / (a - 2 * b + c)) * rate / size


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
def test_analysis_of_a_452_hz_tone_in_a_minor(rate):
    audio = _tone_with_silence(rate)
    result = verinel.correct(audio, rate, key="A", scale="minor")
    a = result.analysis
    frames = np.round(a.times * rate).astype(int)
    steps = np.diff(frames)  # one row per block, at its end; the last block may be short
    assert np.all(steps[:-1] == a.step) and 0 < steps[-1] <= a.step
    assert frames[-1] == len(audio) and a.sample_rate == rate

    inside = (a.times > 0.5) & (a.times < 1.2)
    silent = (a.times < 0.25) | (a.times > 1.75)
    assert np.all(np.isnan(a.f0[silent])) and not np.any(a.voiced[silent])
    assert np.all(np.isnan(a.detected_note[silent])) and np.all(np.isnan(a.corrected_note[silent]))
    assert np.all(np.isnan(a.correction_cents[silent])), "no correction is left over from the note"
    assert np.all(a.voiced[inside])
    cents_off = 1200 * np.log2(a.f0[inside] / 452.0)
    assert np.max(np.abs(cents_off)) < 5
    assert np.all(a.target_note[inside] == 69)
    assert np.max(np.abs(a.corrected_note[inside] - 69)) < 0.02
    assert np.allclose(a.correction_cents[inside], 1200 * np.log2(440 / 452.0), atol=5)
    assert 0.5 < a.voiced_share() < 0.7
    assert abs(a.median_correction_cents() - 1200 * np.log2(452 / 440.0)) < 5

    middle = result.audio[int(0.6 * rate) : int(1.1 * rate)]
    assert abs(1200 * np.log2(_spectral_pitch_hz(middle, rate) / 440.0)) < 5


def test_analysis_per_channel_on_request():
    rate = 48000
    tone = _tone_with_silence(rate)
    stereo = np.stack([tone, np.zeros_like(tone)], axis=1)
    first = verinel.correct(stereo, rate, key="A", scale="minor")
    every = verinel.correct(stereo, rate, key="A", scale="minor", analysis_channels="all")

    assert np.array_equal(every.audio, first.audio)
    assert every.analysis.f0.shape == (2, len(first.analysis.times))
    assert np.array_equal(every.analysis.times, first.analysis.times)
    assert np.array_equal(every.analysis.f0[0], first.analysis.f0, equal_nan=True)
    assert np.all(np.isnan(every.analysis.f0[1])) and not np.any(every.analysis.voiced[1])
    assert np.all(np.isnan(every.analysis.correction_cents[1]))
    mono = verinel.correct(tone, rate, key="A", scale="minor", analysis_channels="all")
    assert mono.analysis.f0.shape == (1, len(first.analysis.times))


@pytest.mark.parametrize("rate, warns", [(8000, True), (22049, True), (22050, False), (48000, False)])
def test_low_sample_rates_warn_once_with_the_reason(rate, warns):
    tone = harmonic_tone(220.0, 0.2, rate)
    for start in (lambda: verinel.correct(tone, rate), lambda: verinel.Corrector(rate)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start()
        texts = [str(w.message) for w in caught]
        if warns:
            assert len(texts) == 1 and f"a sample rate of {rate} Hz is below 22050 Hz" in texts[0], texts
            assert "pitch detector" in texts[0] and caught[0].filename == __file__
        else:
            assert texts == []


@pytest.mark.parametrize("rate", [500, 999])
def test_a_rate_the_module_refuses_is_refused_alone_as_the_cli_does(tmp_path, cli_path, rate):
    # Below the lowest rate the module runs at: the low-rate warning would speak of a render that
    # does not happen.
    tone = harmonic_tone(220.0, 0.2, rate)
    soundfile.write(tmp_path / "low.wav", tone, rate, subtype="FLOAT")
    command = [str(cli_path), "--module", verinel.module_path(), tmp_path / "low.wav", tmp_path / "out.wav"]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert completed.returncode == 2 and completed.stderr.count("\n") == 1, completed.stderr
    cli_message = completed.stderr.strip().removeprefix("verinel: ")
    for start in (lambda: verinel.correct(tone, rate), lambda: verinel.Corrector(rate)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(ValueError) as raised:
                start()
        assert str(raised.value) == cli_message
        assert [str(w.message) for w in caught] == []


def test_empty_input_gives_empty_arrays():
    result = verinel.correct(np.zeros((0, 2), np.float32), 48000)
    assert result.audio.shape == (0, 2) and result.pitch_out.shape == (0,)
    assert result.analysis.times.shape == (0,) and result.analysis.voiced_share() == 0.0


def test_soundfile_round_trip(tmp_path, demo_input):
    audio, rate = soundfile.read(demo_input, dtype="float32")
    result = verinel.correct(audio, rate, key="A", scale="minor")
    soundfile.write(tmp_path / "tuned.wav", result.audio, rate, subtype="FLOAT")
    assert np.array_equal(soundfile.read(tmp_path / "tuned.wav", dtype="float32")[0], result.audio)
