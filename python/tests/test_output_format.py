"""The format the package writes a render in (verinel.batch's outputs): the CLI's rule, from the CLI's
one table. The output name's extension picks the container, the input's sample format is kept where
the container holds it, else float (24-bit in FLAC); an unknown extension is an error."""

import numpy as np
import pytest
import soundfile
from conftest import harmonic_tone

import verinel
from verinel import _verinel

RATE = 44100

# (the input's container and sample format, the output's name, the format it is written in)
CASES = [
    (("FLAC", "PCM_16"), "out.ogg", ("OGG", "VORBIS")),
    (("WAV", "FLOAT"), "out.flac", ("FLAC", "PCM_24")),
    (("WAV", "PCM_24"), "out.aiff", ("AIFF", "PCM_24")),
    (("AIFF", "PCM_16"), "out.wav", ("WAV", "PCM_16")),
    (("OGG", "VORBIS"), "out.wav", ("WAV", "FLOAT")),
    (("WAV", "PCM_16"), "OUT.WAV", ("WAV", "PCM_16")),
]


def _input(tmp_path, container, subtype):
    path = tmp_path / f"in.{container.lower()}"
    tone = harmonic_tone(452.0, 0.4, RATE)
    soundfile.write(path, np.stack([tone, tone[::-1]], axis=1), RATE, format=container, subtype=subtype)
    return path


@pytest.mark.parametrize("source, name, expected", CASES, ids=lambda case: str(case))
def test_the_output_format_is_the_clis(tmp_path, run_cli, source, name, expected):
    source_path = _input(tmp_path, *source)
    cli_output = tmp_path / "cli" / name
    cli_output.parent.mkdir()
    run_cli("--key", "A", source_path, cli_output)

    audio, rate, input_format = _verinel.read_audio(str(source_path))
    package_output = tmp_path / "package" / name
    package_output.parent.mkdir()
    file_format = _verinel.output_format(str(package_output), input_format, rate, audio.shape[1])
    _verinel.write_audio(str(package_output), verinel.correct(audio, rate, key="A").audio, rate, file_format)

    for path in (cli_output, package_output):
        info = soundfile.info(path)
        assert (info.format, info.subtype) == expected
    if expected[0] == "OGG":  # each Ogg stream gets a random serial number: the samples are compared
        assert np.array_equal(soundfile.read(package_output)[0], soundfile.read(cli_output)[0])
    else:
        assert package_output.read_bytes() == cli_output.read_bytes()


def test_an_unknown_extension_is_refused_in_the_clis_words(tmp_path, run_cli):
    source_path = _input(tmp_path, "WAV", "PCM_16")
    completed = run_cli(source_path, tmp_path / "out.xyz", check=False)
    assert completed.returncode == 2
    _, rate, input_format = _verinel.read_audio(str(source_path))
    with pytest.raises(ValueError) as raised:
        _verinel.output_format(str(tmp_path / "out.xyz"), input_format, rate, 2)
    assert str(raised.value) == completed.stderr.strip().removeprefix("verinel: ")


def test_an_empty_render_to_flac_is_the_clis_flac_file(tmp_path, run_cli):
    source_path = tmp_path / "empty.wav"
    soundfile.write(source_path, np.zeros((0, 2), np.float32), RATE, subtype="FLOAT")
    cli_output = tmp_path / "cli.flac"
    run_cli(source_path, cli_output)
    audio, rate, input_format = _verinel.read_audio(str(source_path))
    package_output = tmp_path / "package.flac"
    file_format = _verinel.output_format(str(package_output), input_format, rate, 2)
    _verinel.write_audio(str(package_output), verinel.correct(audio, rate).audio.reshape(0, 2), rate, file_format)
    info = soundfile.info(package_output)  # its frame count reads as unknown: no samples to count
    assert (info.format, info.subtype) == ("FLAC", "PCM_24")
    assert package_output.read_bytes() == cli_output.read_bytes()
