"""Files per second of `python3 -m verinel.batch --workers N` against `verinel -j N` on the same files.

    /usr/bin/python3 python/bench/batch_throughput.py --build-dir build --workers 1 2 4 8 --files 192 --repeats 3

Uses the package staged in BUILD/python (cmake -DVERINEL_BUILD_PYTHON=ON) and BUILD/verinel. The
inputs are the demo input looped to --seconds (48 kHz, float), linked under --files names. For each
repeat and worker count, in turn: the CLI; the batch command, its LocalCluster's start and close
included; verinel.batch.run on a cluster of the same shape already running (started and warmed
before the clock starts); and verinel.batch.run on a running cluster of one worker process of N
threads (the shape a `dask worker` or a notebook's LocalCluster gives). Each writes into a fresh
directory, removed afterwards. Prints the median of the repeats per figure and the ratios to the
CLI's, as a Markdown table, with the load average before and after; a benchmark, not a test.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SETTINGS = {"key": "A", "scale": "minor"}
CLI_SETTINGS = ["--key", "A", "--scale", "minor"]


def _load() -> str:
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def _timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build", type=Path)
    parser.add_argument("--workers", nargs="+", type=int, default=[1, 2, 4, 8])
    parser.add_argument("--files", type=int, default=192)
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each input")
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    build = options.build_dir.resolve()
    staged = build / "python"
    sys.path.insert(0, str(staged))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(staged), os.environ.get("PYTHONPATH")])))

    import numpy as np
    import soundfile
    from distributed import Client, LocalCluster

    import verinel
    from verinel import batch

    with tempfile.TemporaryDirectory(prefix="verinel-bench-") as scratch:
        scratch = Path(scratch)
        demo = scratch / "demo.wav"
        subprocess.run([str(build / "verinel-demo-input"), str(demo)], check=True)
        audio, rate = soundfile.read(demo, dtype="float32")
        frames = int(round(options.seconds * rate))
        take = scratch / "take.wav"
        soundfile.write(take, np.resize(audio, frames), rate, subtype="FLOAT")
        inputs = []
        (scratch / "in").mkdir()
        for index in range(options.files):
            path = scratch / "in" / f"take{index:03d}.wav"
            os.link(take, path)
            inputs.append(str(path))

        def cli(workers: int, out_dir: Path) -> None:
            subprocess.run([str(build / "verinel"), *CLI_SETTINGS, "--quiet", "-j", str(workers), "--out-dir",
                            str(out_dir), *inputs], check=True)

        def command(workers: int, out_dir: Path) -> None:
            subprocess.run([sys.executable, "-m", "verinel.batch", "--quiet", "--workers", str(workers),
                            "--out-dir", str(out_dir), *CLI_SETTINGS, *inputs], check=True, env=environment)

        seconds: dict[tuple[str, int], list[float]] = {}
        load_before = _load()
        for repeat in range(options.repeats):
            for workers in options.workers:
                for name in ("cli", "command", "run", "run-process"):
                    out_dir = scratch / f"{name}-{workers}-{repeat}"
                    out_dir.mkdir()
                    if name.startswith("run"):
                        cluster = (batch.local_cluster(workers) if name == "run" else
                                   LocalCluster(n_workers=1, threads_per_worker=workers, processes=True,
                                                dashboard_address=None))
                        with Client(cluster) as client:
                            client.run(lambda: verinel.correct(np.zeros(64, np.float32), 48000))
                            report = None

                            def render(client=client, out_dir=out_dir):
                                nonlocal report
                                report = batch.run(inputs, str(out_dir), SETTINGS, client, progress=False)

                            elapsed = _timed(render)
                        cluster.close()
                        assert report is not None and report.exit_status == 0
                    else:
                        elapsed = _timed(lambda: (cli if name == "cli" else command)(workers, out_dir))
                    seconds.setdefault((name, workers), []).append(elapsed)
                    shutil.rmtree(out_dir)
                    print(f"repeat {repeat + 1}, {workers} workers, {name}: {options.files / elapsed:.1f} files/s",
                          file=sys.stderr)

        def rate_of(name: str, workers: int) -> float:
            return options.files / statistics.median(seconds[(name, workers)])

        print(f"{options.files} files of {options.seconds:g} s at {rate} Hz, float, {' '.join(CLI_SETTINGS)}; "
              f"median of {options.repeats} interleaved runs; load average {load_before} before, {_load()} after, "
              f"{os.cpu_count()} CPUs")
        print()
        print("| workers | `verinel -j N` | `verinel.batch --workers N` | ratio | `run()`, threads in this process "
              "| ratio | `run()`, a worker process | ratio |")
        print("|---|---|---|---|---|---|---|---|")
        for workers in options.workers:
            cli_rate, command_rate, run_rate, process_rate = (
                rate_of(name, workers) for name in ("cli", "command", "run", "run-process"))
            print(f"| {workers} | {cli_rate:.1f} files/s | {command_rate:.1f} files/s | {command_rate / cli_rate:.2f} "
                  f"| {run_rate:.1f} files/s | {run_rate / cli_rate:.2f} "
                  f"| {process_rate:.1f} files/s | {process_rate / cli_rate:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
