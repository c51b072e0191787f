"""Verinel, the pitch-correction module, from Python.

The same module library the verinel CLI and the LV2 plugin load (Verinel.so, shipped inside this
package), driven through its korvex host interface:

    import soundfile, verinel
    audio, rate = soundfile.read("take.wav", dtype="float32")
    result = verinel.correct(audio, rate, key="A", scale="minor")
    soundfile.write("take-tuned.wav", result.audio, rate)
    result.analysis.f0          # Hz per block, NaN where unvoiced

verinel.Corrector streams block by block; verinel.batch renders many files on a Dask cluster.
"""

from ._core import (
    DEFAULT_BLOCK,
    PARAMETER_NAMES,
    Analysis,
    Corrector,
    Result,
    correct,
    module_path,
    parameter_value,
)
from ._files import Note, notes, write_f0, write_notes

__version__ = "0.1.0"

__all__ = [
    "DEFAULT_BLOCK",
    "PARAMETER_NAMES",
    "Analysis",
    "Corrector",
    "Result",
    "Note",
    "correct",
    "module_path",
    "notes",
    "parameter_value",
    "write_f0",
    "write_notes",
]
