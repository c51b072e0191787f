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


@pytest.fixture(scope="module")
def silent_file(tmp_path_factory):
    import soundfile

    path = tmp_path_factory.mktemp("silence") / "silence.wav"
    soundfile.write(path, SILENCE, RATE, subtype="FLOAT")
    return path


def _cli_stderr(run_cli, tmp_path, silent_file, settings):
    arguments = [argument for name, value in settings for argument in ("--set", f"{name}={value}")]
    return run_cli(*arguments, silent_file, tmp_path / "out.wav", check=False)


@pytest.mark.parametrize(
    "settings",
    [[("key", "H")], [("key", "Hm")], [("key", "A minor please")], [("key", "Am"), ("scale", "major")],
     [("scale", "dorian")], [("scale", "minro")], [("input", "tiny")], [("input", "lo")], [("speed", "fast")],
     [("ref", "inf")], [("transpose", "1e999")], [("pitch", "3")]],
    ids=str,
)
def test_bad_values_raise_the_clis_message(tmp_path, run_cli, silent_file, settings):
    completed = _cli_stderr(run_cli, tmp_path, silent_file, settings)
    assert completed.returncode == 2
    cli_message = completed.stderr.strip().removeprefix("verinel: ").replace("--set ", "")
    with pytest.raises(ValueError) as raised:
        if all(name in verinel.PARAMETER_NAMES for name, _ in settings):
            verinel.correct(SILENCE, RATE, **dict(settings))
        else:
            verinel.parameter_value(*settings[0])
    assert str(raised.value) == cli_message
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize(
    "settings",
    [[("key", 12)], [("scale", -1)], [("input", 1.6)], [("transpose", 1.5)], [("speed", 1)], [("ref", 400)],
     [("key", 3.5), ("mix", -0.5)], [("amount", 2), ("speed", 0.41)]],
    ids=str,
)
def test_out_of_range_values_warn_as_the_cli_does(tmp_path, run_cli, silent_file, settings):
    completed = _cli_stderr(run_cli, tmp_path, silent_file, settings)
    assert completed.returncode == 0
    prefix = "verinel: warning: --set "
    expected = [line.removeprefix(prefix) for line in completed.stderr.splitlines() if line.startswith(prefix)]
    assert len(expected) == len(settings)

    def set_attributes():
        corrector = verinel.Corrector(RATE)
        for name, value in settings:
            setattr(corrector, name, value)

    for make in (lambda: verinel.correct(SILENCE, RATE, **dict(settings)),
                 lambda: verinel.Corrector(RATE, **dict(settings)), set_attributes):
        with pytest.warns(UserWarning) as caught:
            make()
        assert sorted(str(warning.message) for warning in caught) == sorted(expected)


def test_a_key_with_its_scale():
    assert verinel.Corrector(RATE, key="F#m").scale == 2
    corrector = verinel.Corrector(RATE, key="Eb major")
    assert (corrector.key, corrector.scale) == (3, 1)
    corrector.key = "Am"
    assert (corrector.key, corrector.scale) == (9, 2)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (float("nan"), "for ref: expected a number"),
        (float("inf"), "for ref: expected a number"),
        (1e300, "for ref: out of range"),
    ],
)
def test_numbers_the_module_cannot_take_are_a_value_error(value, expected):
    with pytest.raises(ValueError, match=expected):
        verinel.correct(SILENCE, RATE, ref=value)


@pytest.mark.parametrize("value", [[9], None.__class__, b"A", True])
def test_values_of_other_types_are_a_type_error(value):
    with pytest.raises(TypeError):
        verinel.parameter_value("key", value)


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


def test_the_packages_parameter_table_is_the_modules():
    """The bounds, defaults and whole-number rule Python checks values against are the ones the
    module clamps, rounds and starts from, float for float."""
    from verinel import _core, _verinel

    table = _core._PARAMETERS
    assert tuple(table) == verinel.PARAMETER_NAMES == tuple(_verinel.parameter_names)
    assert [tuple(vars(facts).values()) for facts in table.values()] == [tuple(row) for row in _verinel._parameters()]
    corrector = verinel.Corrector(RATE)
    assert corrector.parameters == {name: facts.default for name, facts in table.items()}
    for name, facts in table.items():
        with pytest.warns(UserWarning, match="is outside"):
            setattr(corrector, name, facts.highest + 100)
        assert getattr(corrector, name) == facts.highest
        with pytest.warns(UserWarning, match="is outside"):
            setattr(corrector, name, facts.lowest - 100)
        assert getattr(corrector, name) == facts.lowest
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            setattr(corrector, name, facts.highest)  # the bound itself is in range
        fraction = facts.lowest + 0.25
        if facts.whole:
            with pytest.warns(UserWarning, match="not a whole number"):
                setattr(corrector, name, fraction)
            assert getattr(corrector, name) == facts.lowest
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                setattr(corrector, name, fraction)
            assert getattr(corrector, name) == float(np.float32(fraction))
    assert table["speed"].highest == float(np.float32(0.4)) and table["speed"].unit == "s"
