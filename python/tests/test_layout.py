"""Array layout and dtype: what correct() and Corrector.process() take and give back."""

import numpy as np
import pytest
from conftest import harmonic_tone

import verinel

RATE = 48000


@pytest.fixture(scope="module")
def stereo():
    left = harmonic_tone(452.0, 0.4, RATE)
    return np.stack([left, harmonic_tone(301.0, 0.4, RATE)], axis=1).astype(np.float32)


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float16, np.complex64, np.bool_, object])
def test_other_dtypes_are_a_type_error(dtype):
    audio = np.zeros(100, dtype=dtype)
    with pytest.raises(TypeError, match="float32 or float64"):
        verinel.correct(audio, RATE)
    with pytest.raises(TypeError, match="float32 or float64"):
        verinel.Corrector(RATE).process(audio)


def test_float64_is_rendered_as_float32(stereo):
    result64 = verinel.correct(stereo.astype(np.float64), RATE, key="A", scale="minor")
    assert result64.audio.dtype == np.float32
    assert np.array_equal(result64.audio, verinel.correct(stereo, RATE, key="A", scale="minor").audio)


def test_shapes_and_layouts(stereo):
    frames_first = verinel.correct(stereo, RATE).audio
    assert frames_first.shape == stereo.shape
    channels_first = verinel.correct(np.ascontiguousarray(stereo.T), RATE, channels_first=True).audio
    assert channels_first.shape == stereo.T.shape and np.array_equal(channels_first, frames_first.T)
    mono = verinel.correct(stereo[:, 0], RATE).audio
    assert mono.shape == (len(stereo),) and np.array_equal(mono, frames_first[:, 0])
    column = verinel.correct(stereo[:, :1], RATE).audio
    assert column.shape == (len(stereo), 1) and np.array_equal(column[:, 0], mono)
    strided = verinel.correct(stereo[:, ::-1], RATE).audio  # a view, not contiguous
    assert np.array_equal(strided, frames_first[:, ::-1])


def test_the_layout_is_never_guessed_from_the_shape():
    wide = np.zeros((3, 5), np.float32)  # 3 frames of 5 channels, though it looks channels-first
    assert verinel.correct(wide, RATE).audio.shape == (3, 5)
    corrector = verinel.Corrector(RATE, channels=5)
    assert corrector.process(wide).shape == (3, 5)
    with pytest.raises(ValueError, match="5 channels, the corrector 3"):
        verinel.Corrector(RATE, channels=3).process(wide)


@pytest.mark.parametrize(
    "audio, message",
    [(np.zeros((2, 3, 4), np.float32), "3-D"), (np.zeros((10, 0), np.float32), "no channels"),
     (np.float32(0.5), "0-D")],
    ids=["3-D", "no channels", "scalar"],
)
def test_bad_shapes_are_a_value_error(audio, message):
    with pytest.raises(ValueError, match=message):
        verinel.correct(audio, RATE)


def test_corrector_layouts(stereo):
    whole = verinel.Corrector(RATE, channels=2).process(stereo)
    transposed = verinel.Corrector(RATE, channels=2, channels_first=True).process(np.ascontiguousarray(stereo.T))
    assert np.array_equal(transposed, whole.T)
    mono = verinel.Corrector(RATE).process(stereo[:, 0])
    assert mono.shape == (len(stereo),) and np.array_equal(mono, whole[:, 0])
    with pytest.raises(ValueError, match="1-D block is mono"):
        verinel.Corrector(RATE, channels=2).process(stereo[:, 0])


def test_more_modules_than_memory_allows_are_refused_as_the_cli_does(tmp_path, run_cli):
    import soundfile

    rate, channels = 1000000, 1024
    many = np.zeros((4, channels), np.float32)  # one module per channel
    soundfile.write(tmp_path / "many.wav", many, rate, subtype="FLOAT")
    completed = run_cli(tmp_path / "many.wav", tmp_path / "out.wav", check=False)
    assert completed.returncode == 2
    cli_message = completed.stderr.strip().removeprefix("verinel: ")
    for make in (lambda: verinel.correct(many, rate), lambda: verinel.Corrector(rate, channels=channels)):
        with pytest.raises(MemoryError) as raised:
            make()
        assert str(raised.value) == cli_message


def test_a_fractional_rate_too_large_is_named_to_the_nearest_hz():
    # 2500000000.5 Hz: a tie, named by the even neighbour as Python's round() names it.
    with pytest.raises(MemoryError, match=r"^1 channel at 2500000000 Hz need about [0-9.]+ GB of memory, more than"):
        verinel.Corrector(2500000000.5)
