"""verinel.Corrector: the module's stream block by block."""

import numpy as np
import pytest
from conftest import harmonic_tone

import verinel

RATE = 48000


@pytest.fixture(scope="module")
def melody():
    """1.5 s: three notes off the scale, with a gap, stereo (the right an octave down)."""
    left = np.concatenate(
        [harmonic_tone(452.0, 0.5, RATE), np.zeros(RATE // 10), harmonic_tone(301.0, 0.4, RATE),
         harmonic_tone(512.0, 0.5, RATE)]
    )
    right = np.concatenate(
        [harmonic_tone(226.0, 0.5, RATE), np.zeros(RATE // 10), harmonic_tone(150.5, 0.4, RATE),
         harmonic_tone(256.0, 0.5, RATE)]
    )
    return np.stack([left, right], axis=1).astype(np.float32)


def _stream(corrector, audio, sizes):
    """Feeds audio in blocks of the given sizes, cycling; returns the concatenated output."""
    pieces, start, index = [], 0, 0
    while start < len(audio):
        size = sizes[index % len(sizes)]
        pieces.append(corrector.process(audio[start : start + size]))
        start += size
        index += 1
    return np.concatenate(pieces)


@pytest.mark.parametrize("sizes", [[1], [7], [64], [333, 1, 4096], [5000], [12000, 3]], ids=str)
def test_streaming_through_any_blocks_equals_one_call(melody, sizes):
    whole = verinel.Corrector(RATE, channels=2, key="A", scale="minor").process(melody)
    audio = melody if sizes != [1] else melody[: RATE // 4]  # one frame a call: a quarter second
    streamed = _stream(verinel.Corrector(RATE, channels=2, key="A", scale="minor"), audio, sizes)
    assert np.array_equal(streamed, whole[: len(audio)])


def test_the_stream_is_the_raw_render(melody):
    corrector = verinel.Corrector(RATE, channels=2, key="A", scale="minor", speed=0)
    raw = verinel.correct(melody, RATE, key="A", scale="minor", speed=0, aligned=False)
    assert np.array_equal(_stream(corrector, melody, [1000]), raw.audio)


def test_the_stream_is_delayed_by_the_latency():
    tone = harmonic_tone(452.0, 0.3, RATE).astype(np.float32)
    corrector = verinel.Corrector(RATE, mix=0)
    out = corrector.process(tone)
    assert np.array_equal(out[: corrector.latency], np.zeros(corrector.latency, np.float32))
    assert np.array_equal(out[corrector.latency :], tone[: -corrector.latency])


@pytest.mark.parametrize(
    "rate, input_range, latency",
    [(48000, "normal", 1132), (48000, "high", 664), (48000, "low", 1810), (44100, "mid", 1044), (96000, 2, 3556)],
)
def test_latency(rate, input_range, latency):
    assert verinel.Corrector(rate, input=input_range).latency == latency
    assert verinel.correct(np.zeros(10, np.float32), rate, input=input_range).latency == latency


def test_reset_restarts_the_stream(melody):
    corrector = verinel.Corrector(RATE, channels=2, key="A")
    corrector.process(melody)
    corrector.scale = "minor"
    corrector.reset()
    assert corrector.key == 9 and corrector.scale == 2
    fresh = verinel.Corrector(RATE, channels=2, key="A", scale="minor")
    assert np.array_equal(corrector.process(melody), fresh.process(melody))


def test_parameters_as_attributes(melody):
    corrector = verinel.Corrector(RATE, channels=2)
    corrector.key, corrector.scale, corrector.input, corrector.speed, corrector.ref = "Bb", "blues", "low", 0.2, 432
    assert (corrector.key, corrector.scale, corrector.input) == (10, 5, 2)
    assert corrector.speed == np.float32(0.2) and corrector.ref == 432 and corrector.latency == 1810
    configured = verinel.Corrector(RATE, channels=2, key="Bb", scale="blues", input="low", speed=0.2, ref=432)
    assert np.array_equal(corrector.process(melody), configured.process(melody))
    with pytest.raises(AttributeError):
        corrector.pitch = 3
    with pytest.raises(AttributeError):
        corrector.pitch


def test_meters_follow_each_channel(melody):
    corrector = verinel.Corrector(RATE, channels=2, key="A", scale="minor")
    corrector.process(melody[: RATE // 2])
    meters = corrector.meters
    assert meters.shape == (2, 4)
    assert meters[0, 1] == 69 and meters[1, 1] == 57  # targets: A4 left, A3 right
    assert abs(meters[0, 0] - 69.47) < 0.05 and abs(meters[1, 0] - 57.47) < 0.05


def test_a_change_of_settings_applies_from_the_next_block(melody):
    changed = verinel.Corrector(RATE, channels=2, key="C", scale="major")
    before = changed.process(melody[:RATE])
    changed.key = "A"
    after = changed.process(melody[RATE:])
    unchanged = verinel.Corrector(RATE, channels=2, key="C", scale="major").process(melody)
    assert np.array_equal(before, unchanged[:RATE])
    assert not np.array_equal(after, unchanged[RATE:])
