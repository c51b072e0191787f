"""Files per second of `python3 -m verinel.batch --workers N` against `verinel -j N` on the same files.

    /usr/bin/python3 python/bench/batch_throughput.py --build-dir build --workers 2 4 --files 24

Uses the package staged in BUILD/python (cmake -DVERINEL_BUILD_PYTHON=ON) and BUILD/verinel; the
inputs are copies of the demo input (9.8 s, 48 kHz, float). Each command runs once per worker
count into a fresh directory, with the same settings; the batch figure includes starting its
LocalCluster, the "warm" one renders on a cluster already running (one task per file, as a
long-lived cluster would). Prints the figures and the ratio to the CLI's; a benchmark, not a test.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SETTINGS = ["--key", "A", "--scale", "minor"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build", type=Path)
    parser.add_argument("--workers", nargs="+", type=int, default=[2])
    parser.add_argument("--files", type=int, default=24)
    options = parser.parse_args()
    build = options.build_dir.resolve()
    staged = build / "python"
    sys.path.insert(0, str(staged))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(staged), os.environ.get("PYTHONPATH")])))

    from distributed import Client, LocalCluster

    from verinel import batch

    with tempfile.TemporaryDirectory(prefix="verinel-bench-") as scratch:
        scratch = Path(scratch)
        demo = scratch / "demo.wav"
        subprocess.run([str(build / "verinel-demo-input"), str(demo)], check=True)
        inputs = []
        for index in range(options.files):
            path = scratch / "in" / f"take{index:03d}.wav"
            path.parent.mkdir(exist_ok=True)
            shutil.copyfile(demo, path)
            inputs.append(str(path))

        print(f"{options.files} files of 9.8 s at 48 kHz, {' '.join(SETTINGS)}")
        print(f"{'workers':>7}  {'verinel -j N':>14}  {'verinel.batch':>14}  {'ratio':>6}  {'batch, warm':>14}  {'ratio':>6}")
        for workers in options.workers:
            cli_dir = scratch / f"cli-{workers}"
            cli_dir.mkdir()
            started = time.perf_counter()
            subprocess.run([str(build / "verinel"), *SETTINGS, "--quiet", "-j", str(workers), "--out-dir",
                            str(cli_dir), *inputs], check=True)
            cli_rate = options.files / (time.perf_counter() - started)

            batch_dir = scratch / f"batch-{workers}"
            batch_dir.mkdir()
            started = time.perf_counter()
            subprocess.run([sys.executable, "-m", "verinel.batch", "--quiet", "--workers", str(workers),
                            "--out-dir", str(batch_dir), *SETTINGS, *inputs], check=True, env=environment)
            batch_rate = options.files / (time.perf_counter() - started)

            warm_dir = scratch / f"warm-{workers}"
            warm_dir.mkdir()
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                   host="127.0.0.1")
            with Client(cluster) as client:
                client.run(lambda: __import__("verinel").correct(__import__("numpy").zeros(64, "float32"), 48000))
                started = time.perf_counter()
                report = batch.run(inputs, str(warm_dir), {"key": "A", "scale": "minor"}, client, progress=False)
                warm_rate = options.files / (time.perf_counter() - started)
            cluster.close()
            assert report.exit_status == 0
            print(f"{workers:>7}  {cli_rate:>10.2f} f/s  {batch_rate:>10.2f} f/s  {batch_rate / cli_rate:>6.2f}"
                  f"  {warm_rate:>10.2f} f/s  {warm_rate / cli_rate:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
