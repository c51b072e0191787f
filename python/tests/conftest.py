"""Shared fixtures: the CLI to compare with, generated inputs, audio file helpers.

VERINEL_BUILD_DIR names a CMake build directory holding `verinel` and `verinel-demo-input`. The
CLI is run with --module set to the library the package loads, so both drive the same module.
"""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile

import verinel


def _build_dir() -> Path:
    build = os.environ.get("VERINEL_BUILD_DIR")
    if not build:
        raise RuntimeError("set VERINEL_BUILD_DIR to a build directory holding verinel and verinel-demo-input")
    return Path(build).resolve()


@pytest.fixture(scope="session")
def cli_path() -> Path:
    return _build_dir() / "verinel"


@pytest.fixture(scope="session")
def run_cli(cli_path):
    """Runs the CLI on the package's module library; returns the CompletedProcess."""

    def run(*arguments, check=True):
        command = [str(cli_path), "--module", verinel.module_path(), "--quiet", *map(str, arguments)]
        completed = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if check and completed.returncode != 0:
            raise AssertionError(f"{command} failed ({completed.returncode}): {completed.stderr}")
        return completed

    return run


@pytest.fixture(scope="session")
def demo_input(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("demo") / "demo-input.wav"
    subprocess.run([str(_build_dir() / "verinel-demo-input"), str(path)], check=True, timeout=120)
    return path


def harmonic_tone(frequency_hz, seconds, sample_rate, amplitude=0.4):
    """A voice-like tone: five harmonics falling off as 1/k, float64."""
    t = np.arange(int(round(seconds * sample_rate))) / sample_rate
    tone = sum(np.sin(2 * np.pi * frequency_hz * k * t) / k for k in range(1, 6))
    return amplitude * tone / np.max(np.abs(tone))


@pytest.fixture(scope="session")
def stereo_input(tmp_path_factory) -> Path:
    """2.5 s at 44.1 kHz: a gliding tone left, a steady sharp tone right with a gap, as float WAV."""
    rate = 44100
    t = np.arange(int(2.5 * rate)) / rate
    glide_hz = 200.0 * 2 ** (t / 2.5 * 7 / 12)
    left = 0.4 * np.sin(2 * np.pi * np.cumsum(glide_hz) / rate)
    right = harmonic_tone(331.0, 2.5, rate, 0.3)
    right[int(1.0 * rate) : int(1.3 * rate)] = 0.0
    path = tmp_path_factory.mktemp("stereo") / "stereo.wav"
    soundfile.write(path, np.stack([left, right], axis=1).astype(np.float32), rate, subtype="FLOAT")
    return path


def read_float32(path):
    audio, rate = soundfile.read(path, dtype="float32", always_2d=True)
    return audio, rate


def meters_csv(path):
    """The CLI's --meters rows as an array: time, detected, target, corrected note, cents (NaN where
    the field is empty: unvoiced)."""
    return np.genfromtxt(path, delimiter=",", skip_header=1, ndmin=2)


def short_takes(directory: Path, count: int) -> list[Path]:
    """Short takes of different notes, rates and formats (float, 16-bit, stereo), as WAV files."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(count):
        rate = (44100, 48000)[index % 2]
        tone = harmonic_tone(330.0 * 2 ** (index / 12) * 1.02, 0.6, rate)
        audio = np.stack([tone, tone[::-1]], axis=1) if index % 3 == 2 else tone
        path = directory / f"take{index}.wav"
        soundfile.write(path, audio.astype(np.float32), rate, subtype="FLOAT" if index % 2 else "PCM_16")
        paths.append(path)
    return paths


def read_manifest(out_dir: Path) -> list[dict]:
    """verinel.batch's manifest records in out_dir, passing over lines that are not JSON."""
    from verinel import batch

    records = []
    with open(out_dir / batch.MANIFEST_NAME) as manifest:
        for line in manifest:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def package_environment() -> dict:
    """This process's environment, with PYTHONPATH reaching the package under test (for commands
    and servers started as other processes)."""
    environment = dict(os.environ)
    package_root = str(Path(verinel.__file__).resolve().parent.parent)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, environment.get("PYTHONPATH")]))
    return environment


def pytest_configure(config):
    # Debian's tornado under distributed's LocalCluster; nothing of this package.
    config.addinivalue_line("filterwarnings", "ignore:make_current is deprecated:DeprecationWarning")
