"""Builds the C++ libraries with CMake and ships them inside the package.

    pip install --no-build-isolation .

(--no-build-isolation: the build reads TensorFlow's flags from the
environment's own TensorFlow.)"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent
LIBRARIES = ("libqel_MDR_ops.so", "libqel.so")


def cmake_build():
    build = pathlib.Path(os.environ.get("QEL_BUILD_DIR", ROOT / "build"))
    if not (build / "CMakeCache.txt").exists():
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build),
                               f"-DQEL_PYTHON={sys.executable}"])
    subprocess.check_call(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 1)])
    return build / "lib"


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        libdir = cmake_build()
        if getattr(self, "editable_mode", False):
            return  # an editable install finds the build tree itself
        target = pathlib.Path(self.build_lib) / "qel_tensorflow"
        target.mkdir(parents=True, exist_ok=True)
        for name in LIBRARIES:
            shutil.copy2(libdir / name, target / name)


setup(
    packages=["qel_tensorflow", "qel_tensorflow.keras"],
    package_dir={"": "python"},
    cmdclass={"build_py": BuildWithCMake},
    zip_safe=False,
    # setuptools' own staging area, apart from the CMake tree in build/.
    options={"build": {"build_base": "build/python"}},
)
