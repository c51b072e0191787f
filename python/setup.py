"""Builds the extension and the module library with the project's CMake, so that both are compiled
with the flags the CLI's build uses (rounding as written: the package renders the CLI's bits).

    python3 -m pip install --no-build-isolation ./python

Everything the build writes (CMake's tree, setuptools' build/ and egg-info) goes to a temporary
directory removed when setup.py ends, never into the checkout.
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PROJECT_ROOT = Path(__file__).resolve().parent.parent

# One per run of setup.py (pip runs it once per build step, each step building what it needs).
OUT_OF_TREE = Path(tempfile.mkdtemp(prefix="verinel-setup-"))
atexit.register(shutil.rmtree, OUT_OF_TREE, ignore_errors=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake",
            "-S", str(PROJECT_ROOT),
            "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVERINEL_BUILD_PYTHON=ON",
            "-DVERINEL_BUILD_TESTS=OFF",
            "-DVERINEL_BUILD_BENCH=OFF",
            "-DVERINEL_BUILD_LV2=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "verinel_python", "-j", jobs], check=True)
        staged = build_dir / "python" / "verinel"
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        extension = next(staged.glob("_verinel*.so"))
        shutil.copyfile(extension, target)
        shutil.copyfile(staged / "Verinel.so", target.parent / "Verinel.so")


setup(
    ext_modules=[Extension("verinel._verinel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(OUT_OF_TREE / "build")}, "egg_info": {"egg_base": str(OUT_OF_TREE)}},
)
