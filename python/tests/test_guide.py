"""Correcting to a guide melody: correct(..., guide=...) from rows, a MIDI file or a notes CSV, and
Corrector.process(block, guide_note=...) streaming the same rule."""

import math

import mido
import numpy as np
import pytest
import soundfile

import verinel

from conftest import harmonic_tone

RATE = 48000
NOTE_FRAMES = 19200  # 0.4 s
GAP_FRAMES = 4800  # 0.1 s


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12)


def pitch_hz(x, low_hz=150.0, high_hz=1000.0):
    """Hz of the shortest lag whose normalised autocorrelation peaks within 5 % of the highest (so a
    multiple of the period is never taken for it), refined on a parabola."""
    x = np.asarray(x, dtype=np.float64) - np.mean(x)
    shortest, longest = int(RATE / high_hz), int(RATE / low_hz) + 1
    n = len(x) - longest - 2
    head = x[:n]
    lags = np.arange(shortest - 1, longest + 2)
    scores = np.array(
        [np.dot(head, x[lag : lag + n]) / math.sqrt(np.dot(head, head) * np.dot(x[lag : lag + n], x[lag : lag + n])) for lag in lags]
    )
    peaks = [i for i in range(1, len(lags) - 1) if scores[i] >= scores[i - 1] and scores[i] > scores[i + 1]]
    best = max(scores[i] for i in peaks)
    i = next(i for i in peaks if scores[i] >= 0.95 * best)
    left, centre, right = scores[i - 1], scores[i], scores[i + 1]
    offset = 0.5 * (left - right) / (left - 2 * centre + right)
    return RATE / (lags[i] + offset)


def cents(note, x):
    return 1200 * math.log2(pitch_hz(x) / midi_hz(note))


# Four notes, each sung 70 cents towards the wrong neighbour, with gaps: (guide note, sung note).
SUNG = [(60, 60.7), (62, 61.3), (64, 64.7), (67, 66.3)]


def sung_melody():
    pieces = []
    for _, sung in SUNG:
        pieces.append(harmonic_tone(midi_hz(sung), NOTE_FRAMES / RATE, RATE))
        pieces.append(np.zeros(GAP_FRAMES, dtype=np.float32))
    return np.concatenate(pieces).astype(np.float32)


def guide_rows():
    step = (NOTE_FRAMES + GAP_FRAMES) / RATE
    return [(i * step, NOTE_FRAMES / RATE, guide) for i, (guide, _) in enumerate(SUNG)]


def note_stretch(audio, index):
    start = index * (NOTE_FRAMES + GAP_FRAMES)
    return audio[start + 2400 : start + NOTE_FRAMES - 2400]


def test_guided_notes_land_on_the_guide():
    audio = sung_melody()
    plain = verinel.correct(audio, RATE, speed=0)
    guided = verinel.correct(audio, RATE, speed=0, guide=guide_rows())
    for index, (guide, sung) in enumerate(SUNG):
        wrong = round(sung)
        assert wrong != guide
        assert cents(wrong, note_stretch(plain.audio, index)) == pytest.approx(0, abs=3)
        assert cents(guide, note_stretch(guided.audio, index)) == pytest.approx(0, abs=3)


def test_a_midi_file_or_a_notes_csv_guides_as_its_rows(tmp_path):
    audio = sung_melody()
    rows = guide_rows()
    expected = verinel.correct(audio, RATE, speed=0, guide=rows).audio

    # 480 ticks a quarter note at 120 bpm: 960 ticks a second; the notes on track 2, track 1 tempo only.
    midi = mido.MidiFile(ticks_per_beat=480)
    tempo = mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=500000, time=0)])
    melody = mido.MidiTrack([mido.MetaMessage("track_name", name="melody", time=0)])
    now = 0
    for onset, duration, note in rows:
        on, off = round(onset * 960), round((onset + duration) * 960)
        melody.append(mido.Message("note_on", note=note, velocity=100, time=on - now))
        melody.append(mido.Message("note_off", note=note, velocity=0, time=off - on))
        now = off
    midi.tracks += [tempo, melody]
    midi_path = tmp_path / "guide.mid"
    midi.save(midi_path)

    csv_path = tmp_path / "guide.csv"
    csv_path.write_text("".join(f"{onset!r},{duration!r},{note}\n" for onset, duration, note in rows))

    for guide, track in [(midi_path, None), (str(midi_path), 2), (csv_path, None)]:
        result = verinel.correct(audio, RATE, speed=0, guide=guide, guide_track=track)
        assert np.array_equal(result.audio, expected), (guide, track)


@pytest.mark.parametrize(
    "guide, track, message",
    [
        ([(0, 1, 130)], None, "guide row 1: note 130 is outside MIDI 0 to 127"),
        ([(0, 1, 60), (1, 1, 60.5)], None, "guide row 2: note 60.5 is not a whole MIDI note"),
        ([(-1, 1, 60)], None, "guide row 1: onset -1 is not a time from the input's start"),
        ([(0, 0, 60)], None, "guide row 1: duration 0 is not above zero"),
        ([(0, 1)], None, "guide must be rows of (onset seconds, duration seconds, note), not shape (1, 2)"),
        ([(0, 1, 60)], 1, "guide_track is for a guide MIDI file, not rows"),
        (None, 1, "guide_track needs a guide MIDI file"),
        ("take.mid", 0, "guide_track must be a track number from 1, not 0"),
        ("missing.mid", None, "cannot read guide 'missing.mid': No such file or directory"),
        ("notes.json", None, "guide 'notes.json': name a .mid, .midi, .csv, .txt or .svl file"),
    ],
)
def test_a_bad_guide_is_refused(guide, track, message):
    with pytest.raises(ValueError) as raised:
        verinel.correct(np.zeros(4800, dtype=np.float32), RATE, guide=guide, guide_track=track)
    assert str(raised.value) == message


def test_a_damaged_midi_guide_is_refused_and_a_tuning_line_read(tmp_path):
    # One note and no End of Track: refused before libsmf sees it, which would abort the interpreter.
    damaged = tmp_path / "noeot.mid"
    damaged.write_bytes(b"MThd\0\0\0\6\0\1\0\1\1\364MTrk\0\0\0\11\0\220\071\140\206\040\200\071\0")
    fault = "track 1 ends without an End of Track event (byte 31)"
    with pytest.raises(ValueError) as raised:
        verinel.correct(np.zeros(4800, dtype=np.float32), RATE, guide=damaged)
    assert str(raised.value) == f"{damaged} is not a valid MIDI file: {fault}"
    # A notes CSV's "# key ..., scale ..." line is read past; the package keeps its own key and scale.
    audio = sung_melody()
    rows = guide_rows()
    csv_path = tmp_path / "notes.csv"
    csv_path.write_text("# key A, scale minor\n" + "".join(f"{o!r},{d!r},{n}\n" for o, d, n in rows))
    result = verinel.correct(audio, RATE, speed=0, guide=csv_path)
    assert np.array_equal(result.audio, verinel.correct(audio, RATE, speed=0, guide=rows).audio)


def test_a_notes_csv_cents_column_moves_its_notes_as_the_cli_does(tmp_path, run_cli):
    audio = sung_melody()
    rows = guide_rows()
    offsets = [0.0, 20.0, -30.0, 0.0]
    csv_path = tmp_path / "take-tuned.notes.csv"
    csv_path.write_text(
        "onset_seconds,duration_seconds,midi_note,note_name,cents\n"
        + "".join(f"{o!r},{d!r},{n},,{c:.2f}\n" for (o, d, n), c in zip(rows, offsets))
    )
    result = verinel.correct(audio, RATE, speed=0, guide=csv_path)
    assert not np.array_equal(result.audio, verinel.correct(audio, RATE, speed=0, guide=rows).audio)
    for index, ((_, _, note), offset) in enumerate(zip(rows, offsets)):
        assert cents(note, note_stretch(result.audio, index)) == pytest.approx(offset, abs=3), index
    take = tmp_path / "take.wav"
    soundfile.write(take, audio, RATE, subtype="FLOAT")
    run_cli("--speed", "0", "--guide", csv_path, take, tmp_path / "guided.wav")
    guided, _ = soundfile.read(tmp_path / "guided.wav", dtype="float32")
    assert np.array_equal(guided, result.audio)


@pytest.mark.parametrize(
    "value, message",
    [
        ("x", "cents 'x' is not a number"),
        ("nan", "cents 'nan' is not a number"),
        ("1e400", "cents '1e400' is out of range"),
        ("50.5", "cents 50.5 is outside -50 to 50"),
        ("-60", "cents -60 is outside -50 to 50"),
    ],
)
def test_bad_cents_in_a_notes_csv_are_refused(tmp_path, value, message):
    csv_path = tmp_path / "notes.csv"
    csv_path.write_text(f"onset,duration,note,cents\n0,0.5,60,0\n0.5,0.5,62,{value}\n")
    with pytest.raises(ValueError) as raised:
        verinel.correct(np.zeros(4800, dtype=np.float32), RATE, guide=csv_path)
    assert str(raised.value) == f"{csv_path} line 3: {message}"


def test_a_guide_beyond_twelve_semitones_warns_as_the_cli_does(tmp_path, run_cli):
    audio = harmonic_tone(midi_hz(57.2), 1.0, RATE).astype(np.float32)
    with pytest.warns(UserWarning, match=r"^guide: 1 note beyond the \+-12 semitones ") as caught:
        result = verinel.correct(audio, RATE, speed=0, guide=[(0, 1.0, 81)])
    assert cents(69, result.audio[9600:38400]) == pytest.approx(0, abs=3)
    take = tmp_path / "take.wav"
    soundfile.write(take, audio, RATE, subtype="FLOAT")
    csv_path = tmp_path / "guide.csv"
    csv_path.write_text("0,1.0,81\n")
    completed = run_cli("--speed", "0", "--guide", csv_path, take, tmp_path / "guided.wav")
    cli_prefix = "verinel: warning: --guide: "
    cli_lines = [line[len(cli_prefix) :] for line in completed.stderr.splitlines() if line.startswith(cli_prefix)]
    messages = [str(w.message) for w in caught if str(w.message).startswith("guide: ")]
    assert [message[len("guide: ") :] for message in messages] == cli_lines
    assert "(the first A5 at 0." in cli_lines[0] and ", +24 semitones); corrected" in cli_lines[0]


def stream(audio, block_frames, guide_note_at):
    corrector = verinel.Corrector(RATE, speed=0)
    out = [
        corrector.process(audio[start : start + block_frames], guide_note=guide_note_at(start))
        for start in range(0, len(audio), block_frames)
    ]
    return corrector, np.concatenate(out)


@pytest.mark.parametrize("block_frames", [96, 480, 1000])
def test_streamed_guide_notes_give_the_raw_render(block_frames):
    """A block's guide note applies from its first frame, as a guide row starting there does: the
    stream is correct(..., aligned=False) with those rows, whatever the blocks."""
    audio = sung_melody()
    step = NOTE_FRAMES + GAP_FRAMES
    rows = [(i * step / RATE, step / RATE, guide) for i, (guide, _) in enumerate(SUNG)]
    expected = verinel.correct(audio, RATE, speed=0, aligned=False, guide=rows).audio
    _, streamed = stream(audio, block_frames, lambda start: SUNG[start // step][0])
    assert np.array_equal(streamed, expected)


def test_parameters_read_as_the_user_set_them_while_guided():
    corrector = verinel.Corrector(RATE, key="A", scale="minor", transpose=2, speed=0)
    audio = harmonic_tone(midi_hz(60.7), 0.5, RATE)
    corrector.process(audio[:12000], guide_note=60)
    assert (corrector.key, corrector.scale, corrector.transpose) == (9, 2, 2)
    corrector.scale = "major"
    corrector.process(audio[12000:], guide_note=60)
    assert (corrector.key, corrector.scale, corrector.transpose) == (9, 1, 2)


@pytest.mark.parametrize("note", [128, -1, 60.5, "C4", True])
def test_a_bad_guide_note_is_refused(note):
    with pytest.raises(ValueError, match="guide_note must be a MIDI note from 0 to 127 or None"):
        verinel.Corrector(RATE).process(np.zeros(64, dtype=np.float32), guide_note=note)
