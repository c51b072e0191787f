"""verinel.batch on a LocalCluster of two worker processes, and the command on threads of its own:
the CLI's outputs, failures recorded, re-runs skipping what is done, an interrupted run resumed.
Every wait is bounded."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile
from conftest import harmonic_tone, package_environment, read_manifest, short_takes

import verinel
from verinel import batch

SETTINGS = {"key": "A", "scale": "minor", "speed": 0.02}
CLI_SETTINGS = ["--key", "A", "--scale", "minor", "--speed", "0.02"]
WAIT_SECONDS = 240


@pytest.fixture(scope="module")
def client():
    import warnings

    import distributed

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Port .* is already in use")
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, host="127.0.0.1"
        )
    client = distributed.Client(cluster, timeout=WAIT_SECONDS)
    yield client
    client.close(timeout=WAIT_SECONDS)
    cluster.close(timeout=WAIT_SECONDS)


def _cli_outputs(run_cli, inputs, directory: Path) -> Path:
    directory.mkdir()
    run_cli(*CLI_SETTINGS, "-j", "2", "--out-dir", directory, *inputs)
    return directory


def test_outputs_equal_the_clis_and_a_second_run_skips_them(tmp_path, client, run_cli):
    inputs = short_takes(tmp_path / "in", 4)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    report = batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS)

    assert report.exit_status == 0 and report.count("ok") == 4
    expected_dir = _cli_outputs(run_cli, inputs, tmp_path / "cli")
    for path in inputs:
        assert (out_dir / path.name).read_bytes() == (expected_dir / path.name).read_bytes()
    records = read_manifest(out_dir)
    assert sorted(record["input"] for record in records) == sorted(str(path) for path in inputs)
    for record in records:
        assert record["status"] == "ok" and record["output"] == str(out_dir / Path(record["input"]).name)
        assert record["settings"] == {"parameters": {"key": 9.0, "scale": 2.0, "speed": np.float32(0.02).item()},
                                      "block": 512}
        assert record["seconds"] > 0 and 0.5 < record["voiced_share"] <= 1
        assert 0 < record["median_correction_cents"] < 100  # 34 cents sharp, or 66 flat where off the scale
    assert not [name for name in os.listdir(out_dir) if ".tmp-" in name]

    with open(out_dir / batch.MANIFEST_NAME, "a") as manifest:
        manifest.write('{"input": "cut short by a cr')  # a line a crash left unfinished is passed over
    stamps = {path.name: os.stat(out_dir / path.name).st_mtime_ns for path in inputs}
    again = batch.run(inputs, out_dir, {"key": 9, "scale": "Minor", "speed": 0.02}, client, timeout=WAIT_SECONDS)
    assert again.exit_status == 0 and again.count("skipped") == 4
    assert {path.name: os.stat(out_dir / path.name).st_mtime_ns for path in inputs} == stamps
    extra = tmp_path / "in" / "extra.wav"
    extra.write_bytes(inputs[0].read_bytes())
    assert batch.run([extra], out_dir, SETTINGS, client, timeout=WAIT_SECONDS).count("ok") == 1
    assert [record["input"] for record in read_manifest(out_dir)[4:]] == [str(extra)]


def test_the_manifests_meter_figures_are_those_of_correct(tmp_path, client):
    inputs = short_takes(tmp_path / "in", 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    assert batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS).count("ok") == 2
    for record in read_manifest(out_dir):
        audio, sample_rate = soundfile.read(record["input"], dtype="float32", always_2d=True)
        analysis = verinel.correct(audio, sample_rate, **SETTINGS).analysis
        # The manifest keeps six decimals.
        assert record["voiced_share"] == round(analysis.voiced_share(), 6)
        assert record["median_correction_cents"] == round(analysis.median_correction_cents(), 6)


def test_a_bad_file_is_recorded_and_the_others_complete(tmp_path, client):
    inputs = short_takes(tmp_path / "in", 3)
    broken = tmp_path / "in" / "broken.wav"
    broken.write_bytes(b"RIFF but not audio")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    report = batch.run([inputs[0], broken, *inputs[1:]], out_dir, SETTINGS, client, timeout=WAIT_SECONDS)

    assert report.exit_status == 2 and report.count("ok") == 3 and report.count("failed") == 1
    failed = [record for record in read_manifest(out_dir) if record["status"] == "failed"]
    assert [record["input"] for record in failed] == [str(broken)]
    assert failed[0]["error"].startswith(f"cannot open input '{broken}'")
    assert sorted(os.listdir(out_dir)) == sorted([batch.MANIFEST_NAME, *(path.name for path in inputs)])


def test_the_output_name_picks_the_format_as_in_the_cli(tmp_path, client, run_cli):
    """A float WAV named .flac becomes 24-bit FLAC, as the CLI writes it; a name of no known format
    fails with the CLI's message."""
    inputs = short_takes(tmp_path / "in", 2)  # 16-bit, then float
    named_flac = tmp_path / "in" / "float.flac"
    os.rename(inputs[1], named_flac)
    unknown = tmp_path / "in" / "take.xyz"
    os.rename(inputs[0], unknown)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    report = batch.run([named_flac, unknown], out_dir, SETTINGS, client, timeout=WAIT_SECONDS)

    assert [outcome.status for outcome in report.outcomes] == ["ok", "failed"]
    cli_dir = tmp_path / "cli"
    cli_dir.mkdir()
    completed = run_cli(*CLI_SETTINGS, "--out-dir", cli_dir, named_flac, unknown, check=False)
    assert completed.returncode == 2
    info = soundfile.info(out_dir / "float.flac")
    assert (info.format, info.subtype) == ("FLAC", "PCM_24")
    assert (out_dir / "float.flac").read_bytes() == (cli_dir / "float.flac").read_bytes()
    cli_message = completed.stderr.strip().removeprefix(f"verinel: {unknown}: ")
    assert report.outcomes[1].error == cli_message.replace(f"'{cli_dir}/", f"'{out_dir}/")


def test_existing_files_are_not_replaced_unless_asked(tmp_path, client):
    inputs = short_takes(tmp_path / "in", 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / inputs[0].name).write_bytes(b"keep me")
    (out_dir / "sub").mkdir()
    report = batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS)
    assert report.exit_status == 2 and report.count("ok") == 1
    assert (out_dir / inputs[0].name).read_bytes() == b"keep me"
    assert "exists and differs from what this render makes; use --overwrite" in report.outcomes[0].error

    os.chmod(out_dir / inputs[0].name, 0o600)
    report = batch.run(inputs[:1], out_dir, SETTINGS, client, overwrite=True, timeout=WAIT_SECONDS)
    assert report.exit_status == 0
    assert soundfile.info(out_dir / inputs[0].name).frames > 0
    assert os.stat(out_dir / inputs[0].name).st_mode & 0o777 == 0o600


@pytest.mark.parametrize(
    "output_left, status",
    [("as rendered", "skipped"), ("other bytes, same length", "failed"), ("cut short", "failed")],
)
def test_an_output_whose_record_was_lost_is_compared_with_a_new_render(tmp_path, client, output_left, status):
    """A run stopped after putting a file in place and before recording it: the next run renders it
    again and records it as done when the bytes are the same; other bytes are not its own file."""
    inputs = short_takes(tmp_path / "in", 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    assert batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS).exit_status == 0
    manifest = out_dir / batch.MANIFEST_NAME
    *kept, lost = manifest.read_text().splitlines(keepends=True)
    manifest.write_text("".join(kept))
    output = Path(json.loads(lost)["output"])
    data = output.read_bytes()
    if output_left == "other bytes, same length":
        output.write_bytes(data[:-4] + bytes(byte ^ 0xFF for byte in data[-4:]))  # the last samples
    elif output_left == "cut short":
        output.write_bytes(data[: len(data) // 2])
    left = output.read_bytes()
    stamp = os.stat(output).st_mtime_ns

    report = batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS)
    by_output = {outcome.output: outcome for outcome in report.outcomes}
    assert by_output[str(output)].status == status
    assert [outcome.status for outcome in report.outcomes].count("skipped") == (2 if status == "skipped" else 1)
    assert output.read_bytes() == left and os.stat(output).st_mtime_ns == stamp
    assert not [name for name in os.listdir(out_dir) if ".tmp-" in name]
    new_record = read_manifest(out_dir)[-1]
    assert new_record["output"] == str(output) and new_record["status"] == ("ok" if status == "skipped" else "failed")
    if status == "failed":
        assert new_record["error"] == (f"'{output}' exists and differs from what this render makes; "
                                       "use --overwrite to replace it")
    else:
        assert batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS).count("skipped") == 2
        assert len(read_manifest(out_dir)) == 2


@pytest.mark.parametrize("case", ["same name twice", "output is the input", "same input twice"])
def test_outputs_that_would_replace_an_input_or_each_other_are_refused(tmp_path, client, case):
    first, second = short_takes(tmp_path / "a", 2)
    if case == "same name twice":
        other = tmp_path / "b" / first.name
        other.parent.mkdir()
        other.write_bytes(second.read_bytes())
        inputs, out_dir = [first, other], tmp_path / "out"
    elif case == "output is the input":
        inputs, out_dir = [first, second], tmp_path / "a"
    else:
        inputs, out_dir = [first, first], tmp_path / "out"
    out_dir.mkdir(exist_ok=True)
    before = {path: path.read_bytes() for path in inputs}
    report = batch.run(inputs, out_dir, SETTINGS, client, timeout=WAIT_SECONDS)
    assert report.exit_status == 2
    assert {path: path.read_bytes() for path in inputs} == before
    expected_failures = 2 if case == "output is the input" else 1
    assert report.count("failed") == expected_failures


def _batch_command(out_dir, inputs, *options, workers=2):
    return [sys.executable, "-m", "verinel.batch", "--out-dir", str(out_dir), "--workers", str(workers), "--quiet",
            *CLI_SETTINGS, *options, *map(str, inputs)]


# The batch command with Ctrl-C raising KeyboardInterrupt, as at a terminal, even where this test
# runs with SIGINT ignored (a shell's background job), which the command would inherit.
_INTERRUPTIBLE = ("import runpy, signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
                  "runpy.run_module('verinel.batch', run_name='__main__', alter_sys=True)")


def _wait_for_records(process, out_dir: Path, count: int) -> None:
    """Until the manifest holds `count` records, while the process runs (bounded)."""
    for _ in range(WAIT_SECONDS * 10):
        if (out_dir / batch.MANIFEST_NAME).exists() and len(read_manifest(out_dir)) == count:
            return
        assert process.poll() is None, process.communicate()
        try:
            process.wait(timeout=0.1)  # a bounded wait, not a measurement
        except subprocess.TimeoutExpired:
            pass
    pytest.fail(f"{count} files were not recorded")


def test_an_interrupted_run_is_resumed(tmp_path, run_cli):
    inputs = short_takes(tmp_path / "in", 4)
    # A FIFO in place of one input: its task waits in open() until the run is stopped.
    blocked = tmp_path / "in" / "take9.wav"
    os.mkfifo(blocked)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    process = subprocess.Popen(_batch_command(out_dir, [*inputs, blocked]), env=package_environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        _wait_for_records(process, out_dir, len(inputs))
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate(timeout=WAIT_SECONDS)
    assert not (out_dir / blocked.name).exists()

    blocked.unlink()
    soundfile.write(blocked, harmonic_tone(440.0, 0.5, 48000).astype(np.float32), 48000, subtype="FLOAT")
    # What a run stopped while writing leaves: removed by the next; another name like it is not.
    (out_dir / f".{blocked.name}.tmp-a1b2c3d4").write_bytes(b"half")
    (out_dir / f".{blocked.name}.tmp-mine").write_bytes(b"someone else's")
    resumed = subprocess.run(_batch_command(out_dir, [*inputs, blocked]), env=package_environment(),
                             capture_output=True, text=True, timeout=WAIT_SECONDS)
    # Nothing from Dask either ("Found stale lock file", of the run killed).
    assert resumed.returncode == 0 and resumed.stderr == ""
    records = read_manifest(out_dir)
    assert [record["input"] for record in records[len(inputs):]] == [str(blocked)]
    expected_dir = _cli_outputs(run_cli, [*inputs, blocked], tmp_path / "cli")
    for path in [*inputs, blocked]:
        assert (out_dir / path.name).read_bytes() == (expected_dir / path.name).read_bytes()
    assert [name for name in os.listdir(out_dir) if ".tmp-" in name] == [f".{blocked.name}.tmp-mine"]


def test_ctrl_c_prints_one_line_after_the_failures_so_far(tmp_path):
    inputs = short_takes(tmp_path / "in", 2)
    broken = tmp_path / "in" / "broken.wav"
    broken.write_bytes(b"RIFF but not audio")
    blocked = tmp_path / "in" / "take9.wav"
    os.mkfifo(blocked)  # its task waits in open(): a worker still busy when the run is stopped
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    command = _batch_command(out_dir, [*inputs, broken, blocked])
    command[1:3] = ["-c", _INTERRUPTIBLE]
    process = subprocess.Popen(command, env=package_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    try:
        _wait_for_records(process, out_dir, len(inputs) + 1)
        os.killpg(process.pid, signal.SIGINT)  # as Ctrl-C at a terminal: every process of the group
        _, stderr = process.communicate(timeout=WAIT_SECONDS)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate(timeout=WAIT_SECONDS)
    assert process.returncode == 130
    with pytest.raises(ProcessLookupError):
        os.killpg(process.pid, 0)  # no process of the run's left, a worker or a server
    # The task waiting in the FIFO's open had made its temporary file.
    assert sorted(os.listdir(out_dir)) == sorted([batch.MANIFEST_NAME, *(path.name for path in inputs)])
    failure = next(record["error"] for record in read_manifest(out_dir) if record["status"] == "failed")
    assert failure.startswith(f"cannot open input '{broken}'")
    assert stderr.splitlines() == [
        f"verinel.batch: {broken}: {failure}",
        "verinel.batch: interrupted; run the same command again to resume",
    ]


def test_a_run_past_its_timeout_stops_its_own_threads(tmp_path):
    """On its own cluster (threads of this process), with a task waiting in a FIFO's open for good:
    TimeoutError without waiting for that thread, the files done recorded, its temporary file gone,
    and nothing written once the wait ends."""
    inputs = short_takes(tmp_path / "in", 2)
    blocked = tmp_path / "in" / "take9.wav"
    os.mkfifo(blocked)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    with pytest.raises(TimeoutError):
        batch.run([*inputs, blocked], out_dir, SETTINGS, workers=2, timeout=10)
    assert [record["status"] for record in read_manifest(out_dir)] == ["ok", "ok"]
    expected = sorted([batch.MANIFEST_NAME, *(path.name for path in inputs)])
    assert sorted(os.listdir(out_dir)) == expected
    # A writer that closes at once: the thread reads an empty input, fails, and leaves nothing.
    for _ in range(WAIT_SECONDS * 10):
        try:
            os.close(os.open(blocked, os.O_WRONLY | os.O_NONBLOCK))  # ENXIO until the reader waits
            break
        except OSError:
            time.sleep(0.1)  # a bounded wait, not a measurement
    import threading

    for _ in range(WAIT_SECONDS * 10):
        if not [thread for thread in threading.enumerate() if "Dask-Default-Threads" in thread.name]:
            break
        time.sleep(0.1)  # a bounded wait, not a measurement
    assert sorted(os.listdir(out_dir)) == expected
    assert len(read_manifest(out_dir)) == 2


@pytest.mark.parametrize(
    "options, message",
    [(["--key", "H"], "unknown key 'H'; did you mean 'B'?"), (["--workers", "0"], "invalid worker count '0'"),
     (["--set", "pitch=1"], "unknown parameter 'pitch'")],
)
def test_batch_command_line_errors(tmp_path, options, message):
    (tmp_path / "out").mkdir()
    completed = subprocess.run(_batch_command(tmp_path / "out", [tmp_path / "x.wav"], *options),
                               env=package_environment(), capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert completed.returncode == 2
    lines = completed.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("verinel.batch: ") and message in lines[0]


def test_out_dir_must_exist(tmp_path):
    with pytest.raises(ValueError, match="names no directory"):
        batch.run([tmp_path / "x.wav"], tmp_path / "missing", SETTINGS)


def test_batch_command_on_a_running_cluster(tmp_path, client, run_cli):
    inputs = short_takes(tmp_path / "in", 3)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    command = _batch_command(out_dir, inputs, "--scheduler", client.scheduler.address)
    command.remove("--workers")
    command.remove("2")
    completed = subprocess.run(command, env=package_environment(), capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert completed.returncode == 0, completed.stderr
    expected_dir = _cli_outputs(run_cli, inputs, tmp_path / "cli")
    for path in inputs:
        assert (out_dir / path.name).read_bytes() == (expected_dir / path.name).read_bytes()


def _wait_until_ended(pid: int) -> None:
    """Until the process has exited (a zombie, or reaped), its files closed; bounded."""
    for _ in range(WAIT_SECONDS * 10):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return
        if state in ("Z", "X"):
            return
        time.sleep(0.1)  # a bounded wait, not a measurement
    pytest.fail(f"process {pid} did not end")


def test_a_file_whose_worker_is_lost_is_rendered_on_another(tmp_path, client):
    import threading

    inputs = short_takes(tmp_path / "in", 2)
    source = short_takes(tmp_path / "source", 2)[1]  # float samples, 48 kHz
    # Read from a FIFO: the task waits in open() until the test writes the file into it.
    late = tmp_path / "in" / "late.wav"
    os.mkfifo(late)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    outcome = {}
    runner = threading.Thread(
        target=lambda: outcome.update(report=batch.run([*inputs, late], out_dir, SETTINGS, client,
                                                       timeout=WAIT_SECONDS)))
    runner.start()
    try:
        holder = None
        for _ in range(WAIT_SECONDS * 10):
            if (out_dir / batch.MANIFEST_NAME).exists() and len(read_manifest(out_dir)) == len(inputs):
                holder = next((address for address, keys in client.processing().items() if keys), None)
                if holder is not None:
                    break
            runner.join(timeout=0.1)  # a bounded wait, not a measurement
        assert holder is not None, "the waiting task was not seen on a worker"
        holder_pid = client.run(os.getpid, workers=[holder])[holder]
        os.kill(holder_pid, signal.SIGKILL)
        _wait_until_ended(holder_pid)  # else its end of the FIFO may still be open, and close under the writer

        data = source.read_bytes()
        for _ in range(WAIT_SECONDS * 10):
            try:
                writer = os.open(late, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO until a reader waits
                break
            except OSError:
                runner.join(timeout=0.1)
        else:
            pytest.fail("no worker opened the FIFO again")
        os.set_blocking(writer, True)
        with os.fdopen(writer, "wb") as fifo:
            fifo.write(data)
    finally:
        runner.join(timeout=WAIT_SECONDS)
    report = outcome["report"]
    assert report.exit_status == 0 and report.count("ok") == 3
    expected = verinel.correct(*soundfile.read(source, dtype="float32"), **SETTINGS).audio
    assert np.array_equal(soundfile.read(out_dir / late.name, dtype="float32")[0], expected)
    assert not [name for name in os.listdir(out_dir) if ".tmp-" in name]
    client.wait_for_workers(2, timeout=WAIT_SECONDS)


@pytest.mark.parametrize(
    "sizes, threads, expected",
    [
        # Files of one length: the runs hold as many each, at least 4 runs per thread.
        ([1000] * 16, 2, [[0, 1], [2, 3], [4, 5], [6, 7], [8, 9], [10, 11], [12, 13], [14, 15]]),
        # Fewer files than 4 per thread: one file a task.
        ([1000] * 3, 2, [[0], [1], [2]]),
        # A long file among short ones takes a task of its own; the short ones share theirs.
        ([100] * 6 + [5000] + [100] * 6, 1, [[0, 1, 2, 3], [4, 5], [6], [7, 8, 9, 10], [11, 12]]),
        # Of no size (a FIFO, a missing file): the count alone sets the runs.
        ([0] * 9, 1, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        # No run over the task's input bytes, however few the threads.
        ([batch._TASK_INPUT_BYTES // 2] * 8, 1, [[0, 1], [2, 3], [4, 5], [6, 7]]),
        ([batch._TASK_INPUT_BYTES // 2 + 1] * 8, 1, [[index] for index in range(8)]),
    ],
)
def test_tasks_hold_runs_of_about_the_same_input_bytes(tmp_path, sizes, threads, expected):
    pending = []
    for index, size in enumerate(sizes):
        path = tmp_path / f"take{index}.wav"
        if size:
            with open(path, "wb") as file:
                file.truncate(size)
        pending.append((index, str(path), str(tmp_path / "out" / path.name)))
    tasks = batch._tasks(pending, threads)
    assert [[index for index, _, _ in task] for task in tasks] == expected


def _listening_addresses() -> set:
    import psutil

    return {connection.laddr for connection in psutil.Process().connections("inet")
            if connection.status == psutil.CONN_LISTEN}


def test_the_local_cluster_is_the_threads_asked_for_in_this_process():
    import distributed

    listening_before = _listening_addresses()
    cluster = batch.local_cluster(3)
    try:
        with distributed.Client(cluster, timeout=WAIT_SECONDS) as local:
            workers = list(local.scheduler_info()["workers"].values())
            assert [worker["nthreads"] for worker in workers] == [3]
            assert list(local.run(os.getpid).values()) == [os.getpid()]
            assert local.scheduler_info()["address"].startswith("inproc://")
            opened = _listening_addresses() - listening_before  # Dask's HTTP servers
            assert opened and all(address.ip == "127.0.0.1" for address in opened)
    finally:
        cluster.close(timeout=WAIT_SECONDS)
