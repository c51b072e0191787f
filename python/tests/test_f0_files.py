"""Pitch and notes in other tools' formats (--f0-out, --f0-out-corrected, --notes-out .txt/.svl, and the
Python writers), each read back by an independent reader; the notes round trip through --guide; and the
accuracy benchmark's smallest case as a regression guard."""

import importlib.util
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import mir_eval
import numpy as np
import pytest
import soundfile

import verinel

ACCURACY = Path(__file__).resolve().parents[1] / "bench" / "accuracy.py"


def _accuracy_module():
    spec = importlib.util.spec_from_file_location("verinel_accuracy", ACCURACY)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def read_pitch_tier(path):
    """Praat's text PitchTier: xmin, xmax and the (seconds, Hz) points, the size checked."""
    text = Path(path).read_text()
    assert text.startswith('File type = "ooTextFile"\nObject class = "PitchTier"\n')
    xmin = float(re.search(r"^xmin = (\S+)", text, re.M).group(1))
    xmax = float(re.search(r"^xmax = (\S+)", text, re.M).group(1))
    size = int(re.search(r"^points: size = (\d+)", text, re.M).group(1))
    numbers = [float(n) for n in re.findall(r"^\s+number = (\S+)", text, re.M)]
    values = [float(v) for v in re.findall(r"^\s+value = (\S+)", text, re.M)]
    assert len(numbers) == len(values) == size
    return xmin, xmax, np.array(numbers), np.array(values)


@pytest.fixture(scope="module")
def take_files(tmp_path_factory, demo_input, run_cli):
    directory = tmp_path_factory.mktemp("f0")
    paths = {name: directory / name for name in ("f0.csv", "f0.svl", "f0.PitchTier", "c.PitchTier", "n.txt", "n.svl")}
    run_cli(
        "--key", "Am", "--f0-out", paths["f0.csv"], "--f0-out-corrected", paths["c.PitchTier"],
        "--notes-out", paths["n.txt"], demo_input,
    )  # fmt: skip
    run_cli("--key", "Am", "--f0-out", paths["f0.svl"], "--notes-out", paths["n.svl"], demo_input)
    run_cli("--key", "Am", "--f0-out", paths["f0.PitchTier"], demo_input)
    return paths


def test_the_f0_csv_reads_in_mir_eval_at_the_analysis_hop(take_files, demo_input):
    times, hertz = mir_eval.io.load_time_series(str(take_files["f0.csv"]), delimiter=",")
    rate = soundfile.info(str(demo_input)).samplerate
    hop = 128 / rate  # two input samples per analysis sample at 48 kHz, 64 a hop
    assert np.allclose(np.diff(times), hop, atol=1e-9)
    assert 0 < times[0] <= hop and times[-1] <= soundfile.info(str(demo_input)).duration
    assert 0.85 < np.mean(hertz > 0) < 1.0 and np.all(hertz >= 0)
    # The demo sings A3 to E5.
    assert 200 < hertz[hertz > 0].min() and hertz.max() < 720


def test_the_sv_layer_opens_at_the_input_times(take_files, demo_input):
    info = soundfile.info(str(demo_input))
    root = ElementTree.parse(take_files["f0.svl"]).getroot()
    model = root.find("data/model")
    assert model.get("type") == "sparse" and model.get("dimensions") == "2" and model.get("units") == "Hz"
    assert int(model.get("sampleRate")) == info.samplerate and int(model.get("resolution")) == 128
    assert int(model.get("end")) == info.frames
    points = root.findall("data/dataset/point")
    times, hertz = mir_eval.io.load_time_series(str(take_files["f0.csv"]), delimiter=",")
    assert len(points) == np.count_nonzero(hertz)
    frames = np.array([int(p.get("frame")) for p in points])
    assert np.allclose(frames / info.samplerate, times[hertz > 0], atol=1e-9)
    layer = root.find("display/layer")
    assert layer.get("type") == "timevalues" and layer.get("model") == model.get("id")


def test_the_pitch_tier_holds_the_voiced_points_over_the_file(take_files, demo_input):
    xmin, xmax, numbers, values = read_pitch_tier(take_files["f0.PitchTier"])
    times, hertz = mir_eval.io.load_time_series(str(take_files["f0.csv"]), delimiter=",")
    assert xmin == 0 and xmax == pytest.approx(soundfile.info(str(demo_input)).duration, abs=1e-9)
    assert np.allclose(numbers, times[hertz > 0], atol=1e-9) and np.allclose(values, hertz[hertz > 0], atol=1e-3)
    # The demo is sung 22 to 45 cents off its notes; the corrected pitch lies far nearer them.
    _, _, _, corrected = read_pitch_tier(take_files["c.PitchTier"])

    def median_cents_off(hertz):
        cents = 1200 * np.log2(hertz / 440.0)
        return np.median(np.abs(cents - 100 * np.round(cents / 100)))

    assert median_cents_off(corrected) < 0.5 * median_cents_off(values)


def test_labels_and_note_layer_read_back_and_guide_the_same(take_files, demo_input, run_cli, tmp_path):
    labels = [line.split("\t") for line in take_files["n.txt"].read_text().splitlines()]
    assert labels and all(len(fields) == 3 for fields in labels)
    assert all(float(end) > float(start) >= 0 for start, end, _ in labels)
    assert all(re.fullmatch(r"[A-G][#b]?-?\d", name) for _, _, name in labels)
    root = ElementTree.parse(take_files["n.svl"]).getroot()
    model = root.find("data/model")
    assert model.get("subtype") == "note" and model.get("dimensions") == "3"
    points = root.findall("data/dataset/point")
    assert [p.get("label") for p in points] == [name for _, _, name in labels]
    # Guided by the labels or by the note layer: the same guide, the sung notes.
    reports = [
        run_cli("-y", "--guide", path, "--report", demo_input, tmp_path / "out.wav").stdout
        for path in (take_files["n.txt"], take_files["n.svl"])
    ]
    guide_lines = [[line for line in report.splitlines() if line.startswith("guide:")] for report in reports]
    assert guide_lines[0] == guide_lines[1] and f"guide: {len(labels)} notes" in guide_lines[0][0]
    audio, rate = soundfile.read(str(demo_input), dtype="float32")
    sung = [note for note in verinel.notes(verinel.correct(audio, rate, key="Am")) if note.track == "sung"]
    guide = verinel._verinel.read_guide(str(take_files["n.txt"]))
    assert [row[2] for row in guide] == [note.midi_note for note in sung]
    assert np.allclose([row[0] for row in guide], [note.onset_seconds for note in sung], atol=1e-6)


@pytest.mark.parametrize(
    "text, message",
    [
        ("0.5\t1.0\tH4\n", "n.txt line 1: the label 'H4' is not a note"),
        ("0.5\t0.5\tA4\n", "n.txt line 1: the note's duration is not above zero"),
        ("\n0.5 x A4\n", "n.txt line 2: expected 'start<TAB>end<TAB>note'"),
    ],
)
def test_a_damaged_label_track_names_its_line(tmp_path, text, message):
    path = tmp_path / "n.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=re.escape(message)):
        verinel.correct(np.zeros(4800, np.float32), 48000, guide=str(path))


def test_tony_note_csv_is_a_guide(tmp_path):
    path = tmp_path / "tony.csv"
    path.write_text("0.104489796,220.512,0.272834467\n0.5,329.9,0.25\n")
    assert verinel._verinel.read_guide(str(path)) == [(0.104489796, 0.272834467, 57), (0.5, 0.25, 64)]


def test_python_writes_the_cli_bytes(take_files, demo_input, tmp_path):
    audio, rate = soundfile.read(str(demo_input), dtype="float32")
    result = verinel.correct(audio, rate, key="Am")
    for name in ("f0.csv", "n.txt", "n.svl", "f0.svl"):
        path = tmp_path / name
        (verinel.write_notes if name.startswith("n.") else verinel.write_f0)(path, result)
        assert path.read_bytes() == take_files[name].read_bytes(), name
    with pytest.raises(FileExistsError):
        verinel.write_f0(tmp_path / "f0.csv", result)
    with pytest.raises(ValueError, match="must end in .csv, .svl or .PitchTier"):
        verinel.write_f0(tmp_path / "f0.txt", result)


def test_accuracy_guard_on_a_clean_take():
    accuracy = _accuracy_module()
    take, rate, input_range, _ = next(accuracy.cases(quick=True))
    figures, _, _ = accuracy.detector_figures(take, rate, input_range)
    assert figures.rpa50 >= 0.95
    assert figures.false_alarm_in_silence <= 0.05
