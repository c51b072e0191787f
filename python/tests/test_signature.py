"""What help() and inspect show of correct: the module's defaults, each a value that means it."""

import inspect
import pydoc
import warnings

import numpy as np
import pytest
from conftest import harmonic_tone

import verinel

RATE = 44100
SHOWN = {name: parameter.default for name, parameter in inspect.signature(verinel.correct).parameters.items()
         if name in verinel.PARAMETER_NAMES}


def test_every_parameter_shows_a_default():
    assert list(SHOWN) == list(verinel.PARAMETER_NAMES)
    assert {name: SHOWN[name] for name in ("key", "scale", "speed")} == {"key": "C", "scale": "chromatic",
                                                                          "speed": 0.05}
    text = pydoc.render_doc(verinel.correct, renderer=pydoc.plaintext)
    assert "key: 'Any' = 'C'" in text and "= None" not in text.split("aligned")[0]
    assert "The module's defaults: key='C', scale='chromatic'" in text and "speed=0.05 s" in text


@pytest.mark.parametrize("name", verinel.PARAMETER_NAMES)
def test_each_shown_default_is_the_modules(name):
    assert verinel.parameter_value(name, SHOWN[name]) == verinel.Corrector(RATE).parameters[name]


@pytest.fixture(scope="module")
def tone():
    return harmonic_tone(335.0, 0.5, RATE).astype(np.float32)


@pytest.mark.parametrize("given", ["the shown defaults", "None for each"])
def test_the_shown_defaults_and_none_render_as_no_parameter_given(tone, given):
    values = SHOWN if given == "the shown defaults" else dict.fromkeys(SHOWN)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a default the module holds otherwise would warn
        result = verinel.correct(tone, RATE, **values)
    assert np.array_equal(result.audio, verinel.correct(tone, RATE).audio)
