"""python3 -m verinel.batch --out-dir DIR [--scheduler tcp://HOST:PORT | --workers N] [settings] INPUT..."""

from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn, Optional, Sequence

from .. import _verinel
from . import MANIFEST_NAME, _write_to_stderr, run

# The module's parameter names, in the order of its face.
_PARAMETERS = tuple(row[0] for row in _verinel._parameters())


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"verinel.batch: {message} (see --help)\n")
        sys.exit(2)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m verinel.batch",
        description=(
            "Renders every INPUT through the Verinel module into DIR under its own file name, in Dask tasks "
            "of one or more files: on a LocalCluster of N threads in this process, or on the running "
            "cluster at --scheduler (its workers must see INPUT and DIR at the same paths). "
            f"DIR/{MANIFEST_NAME} records each file; a second run skips the files already done with the same "
            "settings. Exit status 0 when every file was rendered, 2 when any failed."
        ),
    )
    parser.add_argument("inputs", nargs="+", metavar="INPUT")
    parser.add_argument("--out-dir", required=True, metavar="DIR", help="an existing directory")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=_worker_count, default=2, metavar="N", help="threads of the LocalCluster [2]")
    for name in _PARAMETERS:
        parser.add_argument(f"--{name}", metavar="VALUE", help="as the verinel CLI takes it")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="a parameter by name")
    parser.add_argument("--block", type=_block_size, metavar="N", help="frames per module call [512]")
    parser.add_argument("-y", "--overwrite", action="store_true", help="replace existing outputs")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser


def _whole_number(text: str, what: str, largest: int) -> int:
    if not text.isdigit() or not 1 <= int(text) <= largest:
        raise argparse.ArgumentTypeError(f"invalid {what} '{text}': expected a whole number from 1 to {largest}")
    return int(text)


def _worker_count(text: str) -> int:
    return _whole_number(text, "worker count", 1024)


def _block_size(text: str) -> int:
    return _whole_number(text, "block size", 1 << 20)


def main(argv: Optional[Sequence[str]] = None) -> int:
    options = _parser().parse_args(argv)
    # Dask's own INFO lines are not this command's to print; read when distributed is imported.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "warning")
    settings: dict[str, object] = {}
    for name in _PARAMETERS:
        if getattr(options, name) is not None:
            settings[name] = getattr(options, name)
    for assignment in options.set:
        name, equals, value = assignment.partition("=")
        if not equals:
            _write_to_stderr(f"verinel.batch: --set needs NAME=VALUE, got '{assignment}'\n")
            return 2
        settings[name] = value
    if options.block is not None:
        settings["block"] = options.block

    def report_failure(outcome) -> None:
        _write_to_stderr(f"\r\033[Kverinel.batch: {outcome.input}: {outcome.error}\n" if sys.stderr.isatty() else
                         f"verinel.batch: {outcome.input}: {outcome.error}\n")

    client = None
    try:
        if options.scheduler:
            from distributed import Client

            client = Client(options.scheduler, timeout="30s")
        report = run(
            options.inputs,
            options.out_dir,
            settings,
            client,
            workers=options.workers,
            overwrite=options.overwrite,
            progress=False if options.quiet else None,
            on_failure=report_failure,
        )
    except (ValueError, TypeError, OSError) as error:
        _write_to_stderr(f"verinel.batch: {' '.join(str(error).split())}\n")
        return 2
    except KeyboardInterrupt:
        end_of_echo = "\n" if sys.stderr.isatty() else ""  # after the terminal's "^C"
        _write_to_stderr(f"{end_of_echo}verinel.batch: interrupted; run the same command again to resume\n")
        return 130
    finally:
        if client is not None:
            client.close()
    rendered, skipped, failed = report.count("ok"), report.count("skipped"), report.count("failed")
    if not options.quiet:
        _write_to_stderr(f"verinel.batch: {rendered} rendered, {skipped} already done, {failed} failed\n")
    return report.exit_status


if __name__ == "__main__":
    sys.exit(main())
