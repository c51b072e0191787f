"""The Verinel module from numpy: whole renders, streaming, analysis arrays."""

from __future__ import annotations

import dataclasses
import inspect
import math
import os
import threading
import warnings
from typing import Any, Mapping, Optional

import numpy as np

from . import _verinel


@dataclasses.dataclass(frozen=True)
class _Parameter:
    """One parameter as the module publishes it. The module holds single-precision values: the
    bounds and the default are the doubles those floats are exactly (speed's highest is
    0.4000000059604645), so that a float32 value compares with them as in the module."""

    name: str
    lowest: float
    highest: float
    default: float
    whole: bool  # rounded half away from zero, then clamped
    unit: str


# The module's parameters, in its order, from the extension (which reads the module's face).
_PARAMETERS: dict[str, _Parameter] = {row[0]: _Parameter(*row) for row in _verinel._parameters()}

PARAMETER_NAMES: tuple[str, ...] = tuple(_PARAMETERS)

DEFAULT_BLOCK = 512  # frames per module call of a whole render, as the CLI's --block default

_library: Optional[_verinel.Library] = None
_library_lock = threading.Lock()


def module_path() -> str:
    """Path of the module library the package loads: Verinel.so inside the package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "Verinel.so")


def _loaded_library() -> _verinel.Library:
    global _library
    with _library_lock:
        if _library is None:
            _library = _verinel.Library(module_path())
        return _library


# The names of the values of the parameters that have them, by whole value.
_VALUE_NAMERS = {"key": _verinel.key_name, "scale": _verinel.scale_name, "input": _verinel.input_range_name}


def _parse(name: str, value: Any) -> tuple[float, Optional[int]]:
    """(the number the module gets, the scale a key names along with it, or None)."""
    if isinstance(value, str):
        return _verinel.parameter_from_text(name, value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number or a name, not {type(value).__name__}")
    number = float(value)
    with np.errstate(over="ignore"):
        single = float(np.float32(number))
    if not math.isfinite(single):
        _verinel.parameter_from_text(name, repr(number))  # raises the CLI's error
    _verinel.parameter_from_text(name, "0")  # raises the CLI's error for an unknown name
    return single, None


def parameter_value(name: str, value: Any) -> float:
    """The number the module gets for a parameter given by name or number, as the CLI reads it.

    Keys by note name ("A", "f#", "Bb"; "Am" or "Eb major" also name a scale), scales and input
    ranges by name, everything by number. Raises ValueError with the CLI's wording for an unknown
    parameter or an unreadable value (also a number that is not finite or does not fit a float),
    TypeError for a value that is neither text nor a real number.
    """
    return _parse(name, value)[0]


def _settings(params: Mapping[str, Any]) -> tuple[list[tuple[str, float]], dict[str, str]]:
    """(name, value) pairs for the parameters given (None: the module's default), and how each was
    written ("key=12"), for warnings. A key with its scale sets the scale, which must agree."""
    values: dict[str, float] = {}
    spellings: dict[str, str] = {}
    key_scale = None
    for name, value in params.items():
        if value is None:
            continue
        values[name], implied_scale = _parse(name, value)
        spellings[name] = f"{name}={value}"
        if name == "key":
            key_scale = implied_scale
    if key_scale is not None:
        if "scale" in values and values["scale"] != key_scale:
            raise ValueError(
                f"{spellings['key']} names the scale {_verinel.scale_name(key_scale)}, but {spellings['scale']}"
                " says otherwise"
            )
        values["scale"] = float(key_scale)
        spellings["scale"] = spellings["key"]
    ordered = [(name, values[name]) for name in PARAMETER_NAMES if name in values]
    return ordered, spellings


def _round_half_away(value: float) -> int:
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


def _warn_if_changed(spelling: str, name: str, value: float, used: float) -> None:
    """Warns, in the CLI's words, about a value outside the parameter's range, a fraction for a
    whole-number parameter, or any other value the module holds differently."""
    warning = _verinel.value_changed_warning(name, spelling, value, used)
    if warning is not None:
        warnings.warn(warning, UserWarning, stacklevel=3)


# ---- Layout and dtype ------------------------------------------------------------------------


def _frames_by_channels(audio: Any, channels_first: bool) -> tuple[np.ndarray, bool]:
    """(frames, channels) float32, C-ordered, and whether the input was 1-D."""
    array = np.asarray(audio)
    if array.dtype not in (np.float32, np.float64):
        raise TypeError(f"audio must be float32 or float64, not {array.dtype}")
    if array.ndim == 1:
        return np.ascontiguousarray(array, dtype=np.float32).reshape(-1, 1), True
    if array.ndim != 2:
        raise ValueError(
            f"audio must be 1-D (mono) or 2-D ({'channels, frames' if channels_first else 'frames, channels'}),"
            f" not {array.ndim}-D"
        )
    if channels_first:
        array = array.T
    if array.shape[1] < 1:
        raise ValueError("audio has no channels")
    return np.ascontiguousarray(array, dtype=np.float32), False


def _restore_layout(frames_by_channels: np.ndarray, mono: bool, channels_first: bool) -> np.ndarray:
    if mono:
        return frames_by_channels.reshape(-1)
    if channels_first:
        return np.ascontiguousarray(frames_by_channels.T)
    return frames_by_channels


def _sample_rate(sample_rate: Any) -> float:
    if isinstance(sample_rate, (bool, np.bool_)) or not isinstance(
        sample_rate, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"sample_rate must be a number, not {type(sample_rate).__name__}")
    rate = float(sample_rate)
    if not math.isfinite(rate) or rate <= 0:
        raise ValueError(f"sample_rate must be a positive number of Hz, not {sample_rate!r}")
    return rate


def _warn_if_low_rate(rate: float) -> None:
    """The CLI's warning for a rate the module corrects less exactly at, once the modules took it
    (a rate they refuse gets the refusal alone)."""
    low_rate = _verinel.low_sample_rate_warning(rate)
    if low_rate is not None:
        warnings.warn(low_rate, stacklevel=3)


# ---- Memory --------------------------------------------------------------------------------


def _refuse_if_too_large(sample_rate: float, channels: int) -> None:
    """MemoryError with the CLI's message, before anything is allocated, when the modules would not
    fit (a (channels, frames) array passed without channels_first=True asks for one module per frame)."""
    _verinel.check_module_memory(sample_rate, channels)


# ---- Results ---------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Analysis:
    """What the module measured, one entry per block of `step` frames (the module's meters are read
    after each block it is fed, as the CLI's --meters rows).

    Arrays are 1-D over blocks for the first channel; with every channel asked for, 2-D of shape
    (channels, blocks), as librosa lays out multichannel pitch tracks (times stays 1-D: the blocks
    are the same for every channel).

    times: end of each block on the output's time axis, seconds (latency and pre-roll removed
        when aligned), like librosa.times_like;
    f0: detected fundamental in Hz, NaN where unvoiced (from the detected note and ref);
    voiced: True where the module followed a pitch;
    detected_note, corrected_note: MIDI notes (fractional), NaN where unvoiced;
    target_note: MIDI note of the scale aimed at, NaN before the first;
    correction_cents: the correction applied, cents, NaN where unvoiced.
    """

    times: np.ndarray
    f0: np.ndarray
    voiced: np.ndarray
    detected_note: np.ndarray
    target_note: np.ndarray
    corrected_note: np.ndarray
    correction_cents: np.ndarray
    step: int  # frames per block
    sample_rate: float

    def voiced_share(self) -> float:
        """Share of the first channel's blocks that were voiced (0 with no blocks)."""
        voiced = self.voiced if self.voiced.ndim == 1 else self.voiced[0]
        return float(np.mean(voiced)) if voiced.size else 0.0

    def median_correction_cents(self) -> float:
        """Median |correction| over the first channel's voiced blocks; NaN when none was voiced."""
        voiced = self.voiced if self.voiced.ndim == 1 else self.voiced[0]
        cents = self.correction_cents if self.correction_cents.ndim == 1 else self.correction_cents[0]
        return float(np.median(np.abs(cents[voiced]))) if np.any(voiced) else math.nan


@dataclasses.dataclass(frozen=True)
class Result:
    """audio: float32, the shape and layout of the input; pitch_out: the first channel's corrected
    pitch in octaves relative to C4 (A4 = 0.75), one value per output frame; analysis: see Analysis;
    latency: the module's fixed delay in samples (removed from audio when aligned); f0_frames: the
    first channel's meters at every analysis hop, rows of (frame on the output's time axis, detected,
    target, corrected note; -1 unvoiced), what write_f0 writes; note_points: the same every 2.5 ms
    (rows of seconds and the three notes), what notes and write_notes segment."""

    audio: np.ndarray
    pitch_out: np.ndarray
    analysis: Analysis
    latency: int
    aligned: bool
    parameters: dict[str, float]
    f0_frames: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros((0, 4)), repr=False)
    note_points: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros((0, 4)), repr=False)
    sample_rate: float = 0.0


def _analysis(tables: list[np.ndarray], sample_rate: float, step: int, ref: float, per_channel: bool) -> Analysis:
    meters = np.stack(tables) if per_channel else tables[0]
    end_frames = meters[..., 0]
    times = (end_frames[0] if per_channel else end_frames) / sample_rate
    detected = meters[..., 1]
    voiced = meters[..., 5] != 0
    unvoiced_nan = np.where(voiced, detected, np.nan)
    target = meters[..., 2]
    corrected = meters[..., 3]
    f0 = ref * np.exp2((unvoiced_nan - 69.0) / 12.0)
    return Analysis(
        times=times,
        f0=f0,
        voiced=voiced,
        detected_note=unvoiced_nan,
        target_note=np.where(target >= 0, target, np.nan),
        corrected_note=np.where(corrected >= 0, corrected, np.nan),
        correction_cents=meters[..., 4].copy(),  # NaN where unvoiced
        step=step,
        sample_rate=sample_rate,
    )


def _guide_rows(guide: Any, guide_track: Any) -> list[tuple[float, float, int, float]]:
    """A guide as (onset seconds, duration seconds, MIDI note, cents) rows without overlaps: from a MIDI
    file or notes CSV path (a CSV's cents column), or from an array-like of rows (cents 0)."""
    if guide_track is not None and (
        isinstance(guide_track, bool) or not isinstance(guide_track, (int, np.integer)) or guide_track < 1
    ):
        raise ValueError(f"guide_track must be a track number from 1, not {guide_track!r}")
    if guide is None:
        if guide_track is not None:
            raise ValueError("guide_track needs a guide MIDI file")
        return []
    if isinstance(guide, (str, os.PathLike)):
        return _verinel.read_guide(os.fspath(guide), None if guide_track is None else int(guide_track), cents=True)
    if guide_track is not None:
        raise ValueError("guide_track is for a guide MIDI file, not rows")
    rows = np.asarray(guide, dtype=np.float64)
    if rows.size == 0:
        return []
    if rows.ndim != 2 or rows.shape[1] != 3:
        raise ValueError(f"guide must be rows of (onset seconds, duration seconds, note), not shape {rows.shape}")
    for index, (onset, duration, note) in enumerate(rows, start=1):
        if not (math.isfinite(note) and note == math.floor(note)):
            raise ValueError(f"guide row {index}: note {note:g} is not a whole MIDI note")
    notes = np.clip(rows[:, 2], -(2**31), 2**31 - 1).astype(np.int64)
    line = _verinel.guide_line([(float(r[0]), float(r[1]), int(n)) for r, n in zip(rows, notes)])
    return [(onset, duration, note, 0.0) for onset, duration, note in line]


def _warn_out_of_reach(out_of_reach: str) -> None:
    if out_of_reach:
        warnings.warn(f"guide: {out_of_reach}", stacklevel=3)


def correct(
    audio: Any,
    sample_rate: float,
    *,
    key: Any = None,
    scale: Any = None,
    transpose: Any = None,
    input: Any = None,
    speed: Any = None,
    amount: Any = None,
    ref: Any = None,
    mix: Any = None,
    aligned: bool = True,
    channels_first: bool = False,
    block: int = DEFAULT_BLOCK,
    analysis_channels: str = "first",
    guide: Any = None,
    guide_track: Any = None,
) -> Result:
    """Renders audio through the module, one instance per channel, as the verinel CLI renders a file.

    audio: 1-D (mono) or 2-D (frames, channels) as soundfile reads it; (channels, frames) with
    channels_first=True. float32 or float64 (computed in float32); anything else is a TypeError.
    Parameters take the CLI's names or numbers (key="F#", scale="minor", input="low"); their
    defaults, shown in the signature, are the module's (listed below); None also keeps the module's
    default. A key that names a scale ("Am") sets the scale too. A value outside its range warns and
    is clamped by the module.
    aligned: the output lines up with the input sample for sample (pre-roll, latency removed, tail
    flushed), bit for bit the CLI's output; False gives the module's stream as it comes (--raw).
    block: frames per module call, the analysis step (the CLI's --block).
    analysis_channels: "first", or "all" for (channels, blocks) arrays.
    guide: the melody that should have been sung, on the input's time axis: rows of (onset seconds,
    duration seconds, MIDI note), or the path of a MIDI file (the track holding notes, or
    guide_track, from 1) or of a notes CSV (its cents column, if any, moves ref while a note is held,
    as `verinel --guide` does). While a guide note sounds (the latest started of
    overlapping ones) the voice is corrected to it whatever semitone it was sung nearest to; between
    notes the key and scale apply. The module then runs in blocks of at most 64 frames. A note beyond
    ±12 semitones of the sung pitch warns and is corrected to the nearest reachable note.
    """
    # The parameters' defaults stay None here: a value given is checked against the others (a
    # key naming a scale against the scale), the module's default is not.
    rate = _sample_rate(sample_rate)
    if analysis_channels not in ("first", "all"):
        raise ValueError(f"analysis_channels must be 'first' or 'all', not {analysis_channels!r}")
    if isinstance(block, bool) or not isinstance(block, (int, np.integer)) or not 1 <= block <= 1 << 20:
        raise ValueError(f"block must be a whole number from 1 to {1 << 20}, not {block!r}")
    pairs, spellings = _settings(
        {
            "key": key,
            "scale": scale,
            "transpose": transpose,
            "input": input,
            "speed": speed,
            "amount": amount,
            "ref": ref,
            "mix": mix,
        }
    )
    guide_rows = _guide_rows(guide, guide_track)
    frames, mono = _frames_by_channels(audio, channels_first)
    _refuse_if_too_large(rate, frames.shape[1])
    library = _loaded_library()
    per_channel = analysis_channels == "all"
    output, pitch, tables, latency, held, out_of_reach, f0_frames, note_points = _verinel.render(
        library, frames, rate, pairs, bool(aligned), int(block), per_channel and frames.shape[1] > 1, guide_rows
    )
    _warn_if_low_rate(rate)
    _warn_out_of_reach(out_of_reach)
    if per_channel and len(tables) < frames.shape[1]:
        tables = tables * frames.shape[1]  # one channel
    used = dict(zip(PARAMETER_NAMES, held))
    for name, value in pairs:
        _warn_if_changed(spellings[name], name, value, used[name])
    analysis = _analysis(tables, rate, int(block), used["ref"], per_channel)
    return Result(
        audio=_restore_layout(output, mono, channels_first),
        pitch_out=pitch,
        analysis=analysis,
        latency=int(latency),
        aligned=bool(aligned),
        parameters=used,
        f0_frames=f0_frames,
        note_points=note_points,
        sample_rate=rate,
    )


def _shown_default(facts: _Parameter) -> Any:
    """A parameter's default as a value that means it: the name where values have names, else the
    shortest number that is the module's single-precision value (0.05 for speed)."""
    namer = _VALUE_NAMERS.get(facts.name)
    if namer is not None:
        return namer(_round_half_away(facts.default))
    if facts.whole:
        return _round_half_away(facts.default)
    return float(str(np.float32(facts.default)))


_DOC_WIDTH = 100  # characters per docstring line


def _show_module_defaults(function: Any) -> None:
    """The module's defaults in the function's signature (for help() and inspect; a parameter left
    out still gets None) and, with their units, at the end of its docstring."""
    signature = inspect.signature(function)
    shown = {name: _shown_default(facts) for name, facts in _PARAMETERS.items()}
    function.__signature__ = signature.replace(
        parameters=[
            parameter.replace(default=shown[parameter.name]) if parameter.name in shown else parameter
            for parameter in signature.parameters.values()
        ]
    )
    items = [f"{name}={value!r}" + (f" {_PARAMETERS[name].unit}" if _PARAMETERS[name].unit else "")
             for name, value in shown.items()]
    lines = ["The module's defaults:"]
    for item in [f"{item}," for item in items[:-1]] + [f"{items[-1]}."]:
        if len(lines[-1]) + 1 + len(item) > _DOC_WIDTH:
            lines.append(item)  # a value and its unit kept on one line
        else:
            lines[-1] += f" {item}"
    function.__doc__ = inspect.cleandoc(function.__doc__) + "\n\n" + "\n".join(lines) + "\n"


_show_module_defaults(correct)


# ---- Streaming -------------------------------------------------------------------------------


class Corrector:
    """Streaming: one module per channel, fed block by block.

    process(block) returns the module's stream for that block, delayed by `latency` samples (as a
    plugin host would play it); the concatenation of the outputs does not depend on how the input
    was cut into blocks. Blocks are 1-D when channels == 1, else (frames, channels), or (channels,
    frames) with channels_first=True. Parameters are attributes (c.key = "A"); a change applies from
    the next block, and a change of `input` restarts the stream. reset() restarts it at time zero.
    process(block, guide_note=N) corrects the block's voice to MIDI note N (as correct's guide does,
    heard with the block's audio); once a guide note has been given, a block without one is a rest,
    where key and scale apply.
    """

    def __init__(self, sample_rate: float, channels: int = 1, *, channels_first: bool = False, **params: Any):
        rate = _sample_rate(sample_rate)
        if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)) or channels < 1:
            raise ValueError(f"channels must be a whole number of at least 1, not {channels!r}")
        for name in params:
            if name not in _PARAMETERS:
                raise TypeError(f"Corrector() got an unexpected keyword argument {name!r}")
        pairs, spellings = _settings(params)
        _refuse_if_too_large(rate, int(channels))
        bank = _verinel.ModuleBank(_loaded_library(), rate, int(channels), pairs)
        _warn_if_low_rate(rate)
        for name, value in pairs:
            _warn_if_changed(spellings[name], name, value, bank.get_parameter(name))
        object.__setattr__(self, "_channels_first", bool(channels_first))
        object.__setattr__(self, "_bank", bank)

    def __getattr__(self, name: str) -> Any:
        if name in _PARAMETERS:
            value = self._bank.get_parameter(name)
            return int(value) if _PARAMETERS[name].whole else value
        raise AttributeError(f"'Corrector' object has no attribute {name!r}")

    def __setattr__(self, name: str, value: Any) -> None:
        if name not in _PARAMETERS:
            raise AttributeError(f"'Corrector' object has no attribute {name!r}")
        pairs, spellings = _settings({name: value})
        for setting, number in pairs:
            self._bank.set_parameter(setting, number)
            _warn_if_changed(spellings[setting], setting, number, self._bank.get_parameter(setting))

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | set(PARAMETER_NAMES))

    def __repr__(self) -> str:
        settings = ", ".join(f"{name}={getattr(self, name)!r}" for name in PARAMETER_NAMES)
        return f"Corrector({self.sample_rate:g}, channels={self.channels}, {settings})"

    @property
    def parameters(self) -> dict[str, float]:
        """Every parameter as the modules hold it."""
        return {name: getattr(self, name) for name in PARAMETER_NAMES}

    @property
    def sample_rate(self) -> float:
        return self._bank.sample_rate

    @property
    def channels(self) -> int:
        return self._bank.channels

    @property
    def latency(self) -> int:
        """The module's fixed delay in samples for the current input range."""
        return self._bank.latency

    @property
    def meters(self) -> np.ndarray:
        """(channels, 4): detected, target, corrected note (MIDI, -1 when unvoiced or before the
        first target) and correction in cents of each channel after its last block."""
        return np.array([self._bank.meters(channel) for channel in range(self.channels)], dtype=np.float32)

    def process(self, block: Any, guide_note: Any = None) -> np.ndarray:
        if guide_note is not None:
            whole = isinstance(guide_note, (int, np.integer)) and not isinstance(guide_note, bool)
            if not whole and isinstance(guide_note, (float, np.floating)) and float(guide_note).is_integer():
                whole = True
            if not whole or not 0 <= guide_note <= 127:
                raise ValueError(f"guide_note must be a MIDI note from 0 to 127 or None, not {guide_note!r}")
            guide_note = int(guide_note)
        frames, mono = _frames_by_channels(block, self._channels_first)
        if mono and self.channels != 1:
            raise ValueError(f"a 1-D block is mono; the corrector has {self.channels} channels")
        if frames.shape[1] != self.channels:
            raise ValueError(f"block has {frames.shape[1]} channels, the corrector {self.channels}")
        return _restore_layout(self._bank.process(frames, guide_note), mono, self._channels_first)

    def reset(self) -> None:
        self._bank.reset()
