"""Many files through the module on a Dask cluster, in tasks of one or more files.

    from verinel import batch
    report = batch.run(["a.wav", "b.wav"], "tuned", {"key": "A", "scale": "minor"})
    report.exit_status              # 0 when every file was rendered (or already done), else 2

Each output is DIR/<the input's file name>, in the format its extension names (with the input's
sample format where it fits, as the verinel CLI chooses; an unknown extension fails the file),
written to a temporary name beside it and renamed when complete, the same bytes the CLI writes. An existing file is
never replaced unless overwrite=True. DIR/verinel-manifest.jsonl gets one line per file rendered or
failed (input, output, settings, status, seconds, voiced share, median correction, error); a run
skips the files the manifest lists as done with the same settings whose output is still there, so
a run that was stopped, or lost a worker, is resumed by running it again (removing the temporary
files the stopped run left). An output that is there without its record (a run stopped between
the two) is rendered again to a temporary file and compared byte for byte: the same bytes are
recorded as done and the file is left as it is; other bytes are a file this render did not make,
which fails as any existing file does.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import filecmp
import itertools
import json
import logging
import math
import os
import signal
import stat
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Iterable, Mapping, Optional

MANIFEST_NAME = "verinel-manifest.jsonl"
_EXISTS = "exists; use --overwrite to replace it"
_DIFFERS = "exists and differs from what this render makes; use --overwrite to replace it"


@dataclasses.dataclass
class FileOutcome:
    input: str
    output: str
    status: str  # "ok" (rendered), "skipped" (done by an earlier run: recorded, or found identical), "failed"
    error: str = ""
    seconds: float = 0.0
    voiced_share: float = math.nan
    median_correction_cents: float = math.nan


@dataclasses.dataclass
class BatchReport:
    outcomes: list[FileOutcome]

    @property
    def exit_status(self) -> int:
        """As the CLI's batch mode: 0 when no file failed, 2 otherwise."""
        return 2 if any(outcome.status == "failed" for outcome in self.outcomes) else 0

    def count(self, status: str) -> int:
        return sum(outcome.status == status for outcome in self.outcomes)


def normalise_settings(settings: Optional[Mapping[str, Any]]) -> dict[str, Any]:
    """The settings as the manifest records and compares them: each parameter as the number the
    module gets (so "A" and 9 are the same key), and "block" in frames when given."""
    from .._core import DEFAULT_BLOCK, _settings

    settings = dict(settings or {})
    block = settings.pop("block", None)
    if block is None:
        block = DEFAULT_BLOCK
    elif isinstance(block, bool) or not isinstance(block, int) or not 1 <= block <= 1 << 20:
        raise ValueError(f"invalid block size '{block}': expected a whole number from 1 to {1 << 20}")
    pairs, _ = _settings(settings)
    return {"parameters": dict(sorted(pairs)), "block": block}


# Runs stopped in this process (by Ctrl-C or their timeout): their tasks still rendering on its own
# threads start no other file and remove what they wrote, as nobody will put it in place.
_stopped_runs: set[str] = set()
_run_numbers = itertools.count()
# The outputs of those runs, whose temporary files are removed again as the interpreter ends: the
# renders still under way then never end (their threads wait for the exit).
_stopped_outputs: list[str] = []


def _remove_what_stopped_runs_left() -> None:
    from .. import _verinel

    _remove_leftovers(_stopped_outputs)
    _verinel.remove_temporary_files()


def _render_task(
    files: list[tuple[str, str]], settings: dict[str, Any], overwrite: bool, run_id: str = ""
) -> list[dict[str, Any]]:
    """Renders each (input, output) pair on a worker, in turn, to a temporary file beside its
    output; returns per file the manifest fields and the temporary file's path, or the error in
    "error". The run puts each file in place once it has the result, so a task run again after a
    lost worker finds nothing of its own there."""
    results = []
    for input_path, output_path in files:
        if run_id in _stopped_runs:
            break
        started = time.perf_counter()
        try:
            fields = _render_file(input_path, output_path, settings, overwrite)
            if run_id in _stopped_runs and "temporary" in fields:
                os.unlink(fields["temporary"])
                break
            results.append({"status": "ok", "seconds": time.perf_counter() - started, **fields})
        except Exception as error:  # one file's failure is recorded, the others go on
            results.append({"status": "failed", "seconds": time.perf_counter() - started, "error": _one_line(error)})
    return results


def _one_line(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    return " ".join(text.split())


def _creation_mask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _check_target(output_path: str, overwrite: bool) -> bool:
    """Whether a regular file is there that is not to be replaced: the render is compared with it."""
    if not os.path.lexists(output_path):
        return False
    if os.path.islink(output_path) and not overwrite:
        raise ValueError(f"'{output_path}' is a symbolic link; use --overwrite to replace the file it names")
    if not os.path.isfile(output_path):
        raise ValueError(f"'{output_path}' exists and is not a regular file")
    return not overwrite


def _temporary_prefix(output_path: str) -> str:
    """Start of the temporary names an output is written under, beside it (kept short, so that a
    long output name still leaves room for the suffix)."""
    return f".{os.path.basename(output_path)[:32]}.tmp-"


def _remove_leftovers(output_paths: Iterable[str]) -> None:
    """Removes the temporary files a stopped run (or a lost worker) left for these outputs
    (mkstemp's 8-character suffix), listing each directory once."""
    prefixes_by_directory: dict[str, set[str]] = {}
    for output_path in output_paths:
        prefixes_by_directory.setdefault(os.path.dirname(output_path), set()).add(_temporary_prefix(output_path))
    for directory, prefixes in prefixes_by_directory.items():
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            name = entry.name
            if len(name) > 8 and name[:-8] in prefixes and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):  # removed meanwhile by the render that made it
                    os.unlink(entry.path)


def _render_file(input_path: str, output_path: str, settings: dict[str, Any], overwrite: bool) -> dict[str, Any]:
    from .. import _verinel
    from .._core import PARAMETER_NAMES, _loaded_library

    compare_with_existing = _check_target(output_path, overwrite)
    # Replacing a symbolic link's target, not the link.
    target = os.path.realpath(output_path) if overwrite else output_path
    directory = os.path.dirname(os.path.abspath(target))
    descriptor, temporary = tempfile.mkstemp(prefix=_temporary_prefix(target), dir=directory)
    os.close(descriptor)
    parameters = settings["parameters"]
    pairs = [(name, float(parameters[name])) for name in PARAMETER_NAMES if name in parameters]
    try:
        # Streamed from the input to the temporary file as the CLI renders INPUT to OUTPUT, in the
        # format the CLI gives the output's name.
        _, _, voiced_share, median_correction_cents = _verinel.render_file(
            _loaded_library(), input_path, output_path, temporary, pairs, settings["block"]
        )
        if overwrite and os.path.isfile(target):
            mode = os.stat(target).st_mode & 0o7777
        else:
            mode = 0o666 & ~_creation_mask()
        os.chmod(temporary, mode)
        if compare_with_existing:
            identical = filecmp.cmp(temporary, output_path, shallow=False)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise
    fields = {"voiced_share": voiced_share, "median_correction_cents": median_correction_cents}
    if compare_with_existing:
        os.unlink(temporary)
        if not identical:
            raise ValueError(f"'{output_path}' {_DIFFERS}")
        return {"done_before": True, **fields}
    return {"temporary": temporary, "target": target, **fields}


def _commit(temporary: str, target: str, output_path: str, overwrite: bool) -> None:
    """Puts a rendered file in place under its name: renamed over the target when overwriting,
    else linked, which fails rather than replaces when the name appeared meanwhile."""
    try:
        if overwrite:
            os.replace(temporary, target)
        else:
            try:
                os.link(temporary, target)
            except FileExistsError:
                raise ValueError(f"'{output_path}' {_EXISTS}") from None
            os.unlink(temporary)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


def _read_manifest(path: str) -> list[dict[str, Any]]:
    """The manifest's records; a line cut short by a crash is passed over."""
    records = []
    try:
        with open(path, encoding="utf-8") as manifest:
            for line in manifest:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict):
                    records.append(record)
    except FileNotFoundError:
        pass
    return records


def _ends_with_newline(path: str) -> bool:
    with open(path, "rb") as file:
        file.seek(-1, os.SEEK_END)
        return file.read(1) == b"\n"


def _json_number(value: float) -> Optional[float]:
    return None if value is None or not math.isfinite(value) else round(float(value), 6)


def _write_to_stderr(text: str) -> None:
    """Writes text to stderr while no render of this process's threads has it sent to /dev/null
    (around an MP3's decoder)."""
    from .. import _verinel

    with _verinel.StderrForMessages():
        sys.stderr.write(text)
        sys.stderr.flush()


class _Progress:
    """A count of the files done on stderr, on a terminal only."""

    def __init__(self, total: int, enabled: bool):
        self.total = total
        self.done = 0
        self.enabled = enabled and total > 0

    def step(self) -> None:
        self.done += 1
        if not self.enabled:
            return
        width = 40
        filled = self.done * width // self.total
        _write_to_stderr(f"\rverinel.batch: [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} files")

    def close(self) -> None:
        if self.enabled and self.done:
            _write_to_stderr("\r\033[K")


def run(
    inputs: Iterable[str],
    out_dir: str,
    settings: Optional[Mapping[str, Any]] = None,
    client: Any = None,
    *,
    workers: int = 2,
    overwrite: bool = False,
    progress: Optional[bool] = None,
    timeout: Optional[float] = None,
    on_failure: Optional[Callable[[FileOutcome], None]] = None,
) -> BatchReport:
    """Renders every input to out_dir, in Dask tasks of one or more files, and appends to the manifest.

    settings: parameters by the CLI's names or numbers ({"key": "A", "scale": "minor"}) and
    "block" (frames per module call). client: a distributed.Client of any running cluster, whose
    workers see the inputs and out_dir at the same paths as this process; without one, a
    LocalCluster of one worker of `workers` threads in this process (local_cluster), closed afterwards. progress: a bar
    on stderr (default: when stderr is a terminal). timeout: seconds to wait for all files, else
    TimeoutError (files done by then are recorded). on_failure is called with each failed file as it fails.
    Raises ValueError (before rendering anything) when out_dir is not a directory or the settings
    are bad.
    """
    normalised = normalise_settings(settings)
    if not os.path.isdir(out_dir):
        raise ValueError(f"--out-dir '{out_dir}' names no directory")
    input_list = [os.fspath(path) for path in inputs]
    manifest_path = os.path.join(out_dir, MANIFEST_NAME)
    done = {}
    for record in _read_manifest(manifest_path):
        key = (record.get("input"), record.get("output"))
        if record.get("status") == "ok" and record.get("settings") == normalised:
            done[key] = record
        else:
            done.pop(key, None)

    outcomes: list[Optional[FileOutcome]] = [None] * len(input_list)
    pending = []  # (index, input, output)
    ours = []  # the outputs this run may write or has written before
    claimed: dict[str, str] = {}  # output -> input that writes it
    inputs_real = {os.path.realpath(path) for path in input_list}
    for index, input_path in enumerate(input_list):
        absolute_input = os.path.abspath(input_path)
        output_path = os.path.join(os.path.abspath(out_dir), os.path.basename(input_path))
        error = ""
        if os.path.realpath(output_path) in inputs_real:
            error = "the output would replace an INPUT" if os.path.realpath(output_path) != os.path.realpath(
                input_path
            ) else "--out-dir holds the INPUT itself"
        elif output_path in claimed:
            error = f"the output '{output_path}' is also that of '{claimed[output_path]}' (the same file name)"
        claimed.setdefault(output_path, input_path)
        if error:
            outcomes[index] = FileOutcome(input_path, output_path, "failed", error)
            continue
        ours.append(output_path)
        previous = done.get((absolute_input, output_path))
        if previous is not None and os.path.isfile(output_path):
            outcomes[index] = FileOutcome(
                input_path,
                output_path,
                "skipped",
                seconds=previous.get("seconds") or 0.0,
                voiced_share=_nan_if_none(previous.get("voiced_share")),
                median_correction_cents=_nan_if_none(previous.get("median_correction_cents")),
            )
            continue
        pending.append((index, input_path, output_path))
    _remove_leftovers(ours)

    with open(manifest_path, "a", encoding="utf-8") as manifest:
        if manifest.tell() > 0 and not _ends_with_newline(manifest_path):
            manifest.write("\n")  # after a line a crash cut short, the next record starts a line of its own

        def record(index: int, outcome: FileOutcome) -> None:
            outcomes[index] = outcome
            line = {
                "input": os.path.abspath(outcome.input),
                "output": outcome.output,
                "settings": normalised,
                "status": "failed" if outcome.status == "failed" else "ok",
                "seconds": _json_number(outcome.seconds),
                "voiced_share": _json_number(outcome.voiced_share),
                "median_correction_cents": _json_number(outcome.median_correction_cents),
            }
            if outcome.error:
                line["error"] = outcome.error
            manifest.write(json.dumps(line) + "\n")
            manifest.flush()
            os.fsync(manifest.fileno())
            if outcome.status == "failed" and on_failure is not None:
                on_failure(outcome)

        for index, outcome in enumerate(outcomes):
            if outcome is not None and outcome.status == "failed":
                record(index, outcome)
        if pending:
            _render_on_cluster(pending, normalised, overwrite, client, workers, progress, timeout, record)
    return BatchReport([outcome for outcome in outcomes if outcome is not None])


def _nan_if_none(value: Any) -> float:
    return math.nan if value is None else float(value)


def _restore_interrupt_handler(previous: Any) -> None:
    # None: a handler not set from Python (an embedding application's), which cannot be set back.
    signal.signal(signal.SIGINT, signal.default_int_handler if previous is None else previous)


_CLUSTER_LOGGERS = ("distributed", "tornado", "asyncio")


@contextlib.contextmanager
def _quiet_shutdown():
    """The cluster's loggers off, and a second Ctrl-C ignored, while a stopped run closes its
    own cluster: workers cut short and tasks cancelled are what was asked for, nothing to report."""
    manager = logging.Logger.manager
    names = [
        name
        for name in list(manager.loggerDict)
        if any(name == root or name.startswith(root + ".") for root in _CLUSTER_LOGGERS)
    ]
    loggers = [logging.getLogger(name) for name in {*names, *_CLUSTER_LOGGERS}]
    disabled = [logger.disabled for logger in loggers]
    for logger in loggers:
        logger.disabled = True
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous_handler = signal.signal(signal.SIGINT, signal.SIG_IGN) if in_main_thread else None
    try:
        yield
    finally:
        if in_main_thread:
            _restore_interrupt_handler(previous_handler)
        for logger, was_disabled in zip(loggers, disabled):
            logger.disabled = was_disabled


# A task's input at most, in bytes (a larger file is a task of its own): about 90 s of 48 kHz float
# mono, 95 s of CD audio as WAV; the task's fixed cost, a few milliseconds, is then under 1 % of it.
_TASK_INPUT_BYTES = 16 << 20
# Tasks per worker thread at least, when there are files enough: the last ones even out the threads' ends.
_TASKS_PER_THREAD = 4
# Threads assumed of a cluster that has no worker yet (its workers are on their way).
_THREADS_OF_AN_EMPTY_CLUSTER = 16


def _input_bytes(path: str) -> int:
    """The input's size, as a measure of its audio's length; 0 for what is not a regular file (a
    FIFO, a missing file: its task finds out)."""
    try:
        status = os.stat(path)
    except OSError:
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def _tasks(pending: list, threads: int) -> list[list]:
    """The pending files in runs of consecutive ones, a task each: runs of about the same input bytes
    (the same audio length, for files of one format), at most _TASK_INPUT_BYTES unless one file is
    larger, and at least _TASKS_PER_THREAD runs per thread when there are files enough."""
    sizes = [_input_bytes(input_path) for _, input_path, _ in pending]
    runs_wanted = _TASKS_PER_THREAD * max(threads, 1)
    most_bytes = min(_TASK_INPUT_BYTES, sum(sizes) / runs_wanted)
    most_files = -(-len(pending) // runs_wanted)
    tasks: list[list] = []
    run_bytes = 0
    for item, size in zip(pending, sizes):
        if not tasks or len(tasks[-1]) == most_files or run_bytes + size > most_bytes:
            tasks.append([])
            run_bytes = 0
        tasks[-1].append(item)
        run_bytes += size
    return tasks


def _cluster_threads(client: Any) -> int:
    threads = sum(worker.get("nthreads", 0) for worker in client.scheduler_info().get("workers", {}).values())
    return threads or _THREADS_OF_AN_EMPTY_CLUSTER


def local_cluster(threads: int) -> Any:
    """The LocalCluster a run without a client renders on: one worker of `threads` threads inside
    this process, reached in memory (no process to start or to import the package and Dask again;
    only the HTTP servers Dask always starts listen, on loopback). A render holds the GIL only to
    set up and to hand over its arrays (reading, rendering and writing run without it), so threads
    scale as processes would. A Ctrl-C while the cluster starts (tens of milliseconds) is taken
    once it has started: it is closed again and KeyboardInterrupt raised."""
    from distributed import LocalCluster

    from .._core import _loaded_library

    _loaded_library()  # once for all the threads, before the first task
    interrupted = []
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, lambda *_: interrupted.append(True)) if in_main_thread else None
    try:
        # The scheduler's and the worker's HTTP servers (always started) on a free loopback port each.
        cluster = LocalCluster(
            n_workers=1,
            threads_per_worker=threads,
            processes=False,
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            worker_dashboard_address="127.0.0.1:0",
        )
    finally:
        if in_main_thread:
            _restore_interrupt_handler(previous)
    if interrupted:
        with _quiet_shutdown():
            cluster.close()
        raise KeyboardInterrupt
    return cluster


def _close_stopped(cluster: Any) -> None:
    """Closes a cluster of this process after Ctrl-C (or a timeout) without waiting for its threads:
    a render under way cannot be cut short (one may wait in the open of a FIFO for good)."""
    for worker in list(cluster.workers.values()):
        cluster.sync(worker.close, executor_wait=False)
    cluster.close()


def _render_on_cluster(pending, normalised, overwrite, client, workers, progress, timeout, record) -> None:
    from distributed import Client, wait

    own_cluster = None
    if client is None:
        own_cluster = local_cluster(workers)
        client = Client(own_cluster)
    run_id = f"{os.getpid()}-{next(_run_numbers)}"
    bar = _Progress(len(pending), sys.stderr.isatty() if progress is None else progress)
    deadline = None if timeout is None else time.monotonic() + timeout
    stopped = False
    try:
        tasks = _tasks(pending, workers if own_cluster is not None else _cluster_threads(client))
        pairs = [
            [(os.path.abspath(input_path), output_path) for _, input_path, output_path in files] for files in tasks
        ]
        # One call for all the tasks: Dask reads the caller's source once per call (milliseconds each).
        submitted = client.map(
            _render_task, pairs, settings=normalised, overwrite=overwrite, run_id=run_id, pure=False
        )
        futures = dict(zip(submitted, tasks))
        order = {future: number for number, future in enumerate(futures)}
        committed = []
        remaining = set(futures)
        while remaining:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            done, remaining = wait(remaining, timeout=left, return_when="FIRST_COMPLETED")
            for future in sorted(done, key=order.__getitem__):
                files = futures[future]
                try:
                    results = future.result()
                except Exception as error:  # a task lost with its workers, or that could not run
                    results = [{"status": "failed", "error": _one_line(error)}] * len(files)
                for (index, input_path, output_path), fields in zip(files, results):
                    try:
                        if fields["status"] == "ok" and not fields.get("done_before"):
                            _commit(fields["temporary"], fields["target"], output_path, overwrite)
                            committed.append(fields["target"])
                    except Exception as error:  # the name taken meanwhile
                        fields = {"status": "failed", "error": _one_line(error)}
                    record(
                        index,
                        FileOutcome(
                            input_path,
                            output_path,
                            "skipped" if fields.get("done_before") else fields["status"],
                            fields.get("error", ""),
                            fields.get("seconds", 0.0),
                            fields.get("voiced_share", math.nan),
                            fields.get("median_correction_cents", math.nan),
                        ),
                    )
                    bar.step()
        _remove_leftovers(committed)  # of runs of a task on a worker lost since
    except BaseException:  # Ctrl-C, the timeout
        stopped = True
        raise
    finally:
        bar.close()
        if own_cluster is not None:
            if stopped:
                _stopped_runs.add(run_id)
                with _quiet_shutdown():
                    client.close()
                    _close_stopped(own_cluster)
                # The temporary files of the renders under way; a render that ends later removes its own.
                outputs = [output_path for _, _, output_path in pending]
                _remove_leftovers(outputs)
                if not _stopped_outputs:
                    atexit.register(_remove_what_stopped_runs_left)
                _stopped_outputs.extend(outputs)
            else:
                client.close()
                own_cluster.close()
