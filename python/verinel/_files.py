"""Pitch and notes of a Result in the files other tools read, written by the CLI's own writers (the
shared host library, through the extension): the bytes `verinel --f0-out` and `--notes-out` write."""

from __future__ import annotations

import math
import os
from typing import Any, NamedTuple, Sequence

from . import _verinel
from ._core import Result


class Note(NamedTuple):
    """One note, as a row of the notes CSV: track "sung" or "corrected"; cents_before and cents_after are
    the note's mean detected and corrected pitch in cents from midi_note."""

    track: str
    onset_seconds: float
    duration_seconds: float
    midi_note: int
    note_name: str
    cents_before: float
    cents_after: float


def _key_and_scale(result: Result) -> tuple[int, int]:
    return int(math.floor(result.parameters["key"] + 0.5)), int(math.floor(result.parameters["scale"] + 0.5))


def _checked(result: Any) -> Result:
    if not isinstance(result, Result):
        raise TypeError(f"expected a verinel.Result (from verinel.correct), not {type(result).__name__}")
    return result


def write_f0(
    path: Any, result: Result, *, corrected: bool = False, columns: Sequence[str] = (), overwrite: bool = False
) -> None:
    """Writes the first channel's pitch at every analysis hop, in the format path's extension names, as
    `verinel --f0-out` does: .csv (time_seconds,f0_hz; 0 where unvoiced), .svl (a Sonic Visualiser
    time-value layer), .PitchTier (Praat, voiced points only). corrected=True writes the corrected pitch
    (--f0-out-corrected); columns adds CSV columns of corrected_hz, target_note, voiced. An existing
    file is replaced only with overwrite=True."""
    result = _checked(result)
    if isinstance(columns, str):
        columns = [columns]
    text = _verinel.f0_text(
        os.fspath(path),
        result.f0_frames,
        result.sample_rate,
        result.pitch_out.shape[0],
        result.parameters["ref"],
        bool(corrected),
        ",".join(columns),
    )
    _verinel.write_file(os.fspath(path), text.encode(), bool(overwrite))


def notes(result: Result) -> list[Note]:
    """The first channel's notes, as `verinel --notes-out` segments them: the sung notes, then the
    corrected ones, each a Note row; names spelled for the render's key and scale."""
    result = _checked(result)
    return [Note(*row) for row in _verinel.note_rows(result.note_points, *_key_and_scale(result))]


def write_notes(path: Any, result: Result, *, bend: bool = False, overwrite: bool = False) -> None:
    """Writes the first channel's notes in the format path's extension names, as `verinel --notes-out`
    does: .csv (both tracks), .mid/.midi (both tracks; bend: the sung notes' cents as pitch bend), .txt
    (the sung notes as an Audacity label track), .svl (a Sonic Visualiser note layer). An existing file is
    replaced only with overwrite=True."""
    result = _checked(result)
    data = _verinel.notes_bytes(
        os.fspath(path),
        result.note_points,
        result.sample_rate,
        result.pitch_out.shape[0],
        *_key_and_scale(result),
        result.parameters["ref"],
        bool(bend),
    )
    _verinel.write_file(os.fspath(path), data, bool(overwrite))
