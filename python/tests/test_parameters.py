"""Parameter values by the CLI's names and numbers, its error texts and its warnings."""

import warnings

import numpy as np
import pytest

import verinel

RATE = 48000
SILENCE = np.zeros(256, np.float32)


@pytest.mark.parametrize(
    "name, value, expected",
    [("key", "A", 9), ("key", "f#", 6), ("key", "Bb", 10), ("key", "db", 1), ("key", 9, 9), ("key", "9", 9),
     ("scale", "minor", 2), ("scale", "Major_Pentatonic", 3), ("scale", 5, 5), ("input", "mid", 1),
     ("input", "low", 2), ("input", "high", 0), ("speed", "0.1", np.float32(0.1)), ("ref", 432.5, 432.5),
     ("transpose", np.int64(-3), -3)],
)
def test_names_and_numbers(name, value, expected):
    assert verinel.parameter_value(name, value) == expected
    corrector = verinel.Corrector(RATE, **{name: value})
    assert getattr(corrector, name) == expected


@pytest.mark.parametrize(
    "cli_option, python_name, value",
    [("--key", "key", "H"), ("--key", "key", "A minor please"), ("--scale", "scale", "dorian"),
     ("--scale", "scale", "minro"), ("--input", "input", "tiny"), ("--speed", "speed", "fast"),
     ("--ref", "ref", "inf"), ("--transpose", "transpose", "1e999"), ("--set", None, "pitch=3")],
)
def test_bad_values_raise_the_clis_message(tmp_path, run_cli, cli_option, python_name, value):
    completed = run_cli(cli_option, value, tmp_path / "in.wav", tmp_path / "out.wav", check=False)
    assert completed.returncode == 2
    cli_message = completed.stderr.strip().removeprefix("verinel: ")
    if python_name is None:
        python_name, value = value.split("=")
    with pytest.raises(ValueError) as raised:
        verinel.correct(SILENCE, RATE, **{python_name: value}) if python_name in verinel.PARAMETER_NAMES else \
            verinel.parameter_value(python_name, value)
    assert str(raised.value) == cli_message
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize("value", [float("nan"), float("inf"), 1e300])
def test_numbers_the_module_cannot_take_are_a_value_error(value):
    with pytest.raises(ValueError, match="invalid value .* for ref: expected a number"):
        verinel.correct(SILENCE, RATE, ref=value)


@pytest.mark.parametrize("value", [[9], None.__class__, b"A", True])
def test_values_of_other_types_are_a_type_error(value):
    with pytest.raises(TypeError):
        verinel.parameter_value("key", value)


@pytest.mark.parametrize(
    "name, value, message",
    [("key", 12, "key 12 is outside 0 to 11; the module uses 11 (B)"),
     ("scale", -1, "scale -1 is outside 0 to 5; the module uses 0 (chromatic)"),
     ("input", 1.6, "input 1.6 is not a whole number; the module uses 2 (low)"),
     ("transpose", 1.5, "transpose 1.5 is not a whole number; the module uses 2"),
     ("speed", 1, "speed 1 is outside 0 to 0.4; the module uses 0.4"),
     ("ref", 400, "ref 400 is outside 415 to 466; the module uses 415")],
)
def test_out_of_range_values_warn_and_are_clamped(name, value, message):
    for make in (lambda: verinel.correct(SILENCE, RATE, **{name: value}),
                 lambda: verinel.Corrector(RATE, **{name: value}),
                 lambda: setattr(verinel.Corrector(RATE), name, value)):
        with pytest.warns(UserWarning) as caught:
            make()
        assert [str(warning.message) for warning in caught] == [message]


def test_values_in_range_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        verinel.correct(SILENCE, RATE, key=11, scale="blues", transpose=-12, input=0, speed=0.4, amount=0, ref=466, mix=1)


def test_unknown_keyword_arguments_are_a_type_error():
    with pytest.raises(TypeError):
        verinel.correct(SILENCE, RATE, pitch=3)
    with pytest.raises(TypeError):
        verinel.Corrector(RATE, pitch=3)


@pytest.mark.parametrize("rate, error", [(0, ValueError), (-48000, ValueError), (float("nan"), ValueError),
                                         ("48000", TypeError)])
def test_bad_sample_rates(rate, error):
    with pytest.raises(error):
        verinel.correct(SILENCE, rate)


def test_a_rate_the_module_refuses(tmp_path, run_cli):
    import soundfile

    soundfile.write(tmp_path / "slow.wav", SILENCE, 800, subtype="FLOAT")
    completed = run_cli(tmp_path / "slow.wav", tmp_path / "out.wav", check=False)
    with pytest.raises(ValueError) as raised:
        verinel.correct(SILENCE, 800)
    assert completed.returncode == 2
    assert str(raised.value) == completed.stderr.strip().removeprefix("verinel: ")
