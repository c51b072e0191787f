"""verinel.batch on a cluster started apart, as on two machines: a `dask scheduler` and two
`dask worker` processes on loopback, each worker in a working directory of its own, and the batch
command given --scheduler. Every wait is bounded; the servers are stopped at the end."""

import json
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import package_environment, read_manifest, short_takes

WAIT_SECONDS = 120
MACHINES = 2
SETTINGS = ["--key", "A", "--scale", "minor", "--speed", "0.02"]


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)


@pytest.fixture(scope="module")
def scheduler_address(tmp_path_factory):
    """A scheduler and MACHINES workers of one thread each, started as a cluster's would be."""
    import distributed

    root = tmp_path_factory.mktemp("cluster")
    scheduler_file = root / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    processes = []
    logs = []

    def start(arguments, cwd):
        log = open(cwd / "log.txt", "w")
        logs.append(log)
        processes.append(subprocess.Popen([sys.executable, "-m", "dask", *arguments], cwd=cwd,
                                          env=package_environment(), stdout=log, stderr=subprocess.STDOUT))

    try:
        start(["scheduler", "--port", "0", "--scheduler-file", str(scheduler_file), *loopback], root)
        for _ in range(WAIT_SECONDS * 10):
            if scheduler_file.exists() and scheduler_file.stat().st_size > 0:
                break
            assert processes[0].poll() is None, (root / "log.txt").read_text()
            time.sleep(0.1)  # a bounded wait, not a measurement
        address = json.loads(scheduler_file.read_text())["address"]
        for machine in range(MACHINES):
            directory = root / f"machine{machine}"
            directory.mkdir()
            start(["worker", address, "--nworkers", "1", "--nthreads", "1", "--local-directory", str(directory),
                   "--death-timeout", str(WAIT_SECONDS), *loopback], directory)
        with distributed.Client(address, timeout=WAIT_SECONDS) as client:
            client.wait_for_workers(MACHINES, timeout=WAIT_SECONDS)
        yield address
    finally:
        for process in reversed(processes):
            _stop(process)
        for log in logs:
            log.close()


def test_the_command_renders_on_a_cluster_started_apart(tmp_path, scheduler_address, run_cli):
    import distributed

    shared = tmp_path / "shared"  # as a file system every machine mounts at the same path
    inputs = short_takes(shared / "takes", 6)
    out_dir = shared / "tuned"
    out_dir.mkdir()
    here = shared / "client"
    here.mkdir()
    # Relative names, from a working directory the workers do not share: the run sends absolute ones.
    relative = [str(Path("..") / "takes" / path.name) for path in inputs]
    completed = subprocess.run(
        [sys.executable, "-m", "verinel.batch", "--scheduler", scheduler_address, "--out-dir", "../tuned", "--quiet",
         *SETTINGS, *relative],
        cwd=here, env=package_environment(), capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""

    cli_dir = tmp_path / "cli"
    cli_dir.mkdir()
    run_cli(*SETTINGS, "--out-dir", cli_dir, *inputs)
    for path in inputs:
        assert (out_dir / path.name).read_bytes() == (cli_dir / path.name).read_bytes()
    assert sorted(record["input"] for record in read_manifest(out_dir)) == sorted(map(str, inputs))
    with distributed.Client(scheduler_address, timeout=WAIT_SECONDS) as client:
        executed = client.run(lambda dask_worker: dask_worker.state.executed_count)
    assert len(executed) == MACHINES and all(count > 0 for count in executed.values()), executed

    again = subprocess.run(
        [sys.executable, "-m", "verinel.batch", "--scheduler", scheduler_address, "--out-dir", str(out_dir),
         *SETTINGS, *map(str, inputs)],
        env=package_environment(), capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert again.returncode == 0 and again.stderr == "verinel.batch: 0 rendered, 6 already done, 0 failed\n"
