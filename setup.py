"""Builds the C++ libraries with CMake and ships them inside the package.

    pip install --no-build-isolation .

TensorFlow is not a declared dependency: the package runs with either of
TensorFlow's wheels (tensorflow-cpu, or tensorflow / tensorflow[and-cuda]),
and pip cannot say "one of the two".  The build compiles against the
TensorFlow of the environment that runs it (hence --no-build-isolation) and
stops with a clear message when there is none."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import find_packages, setup
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent
# The libraries, and the version of TensorFlow built against.
LIBRARIES = ("libqel_MDR_ops.so", "libqel.so", "libqel_MDR_ops.tensorflow")
TARGETS = ("qel_MDR_ops", "qel")
NO_TENSORFLOW = """qel-tensorflow builds against the TensorFlow of the environment it goes into,
and the build's Python ({python}) finds none.  Install one of TensorFlow's
wheels in that environment first:
    pip install tensorflow-cpu==2.21.0             (CPU only)
    pip install 'tensorflow[and-cuda]==2.21.0'     (NVIDIA GPUs)
then install this package without build isolation (with it, the build
cannot see the environment's TensorFlow):
    pip install --no-build-isolation ."""


def check_tensorflow():
    if importlib.util.find_spec("tensorflow") is None:
        sys.exit(NO_TENSORFLOW.format(python=sys.executable))


def cached(build, name):
    """The value of a variable in build's CMake cache ("" when absent)."""
    try:
        for line in (build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return ""


def build_dir():
    """QEL_BUILD_DIR, else the checkout's build/ unless it was configured for
    another Python (then build-pip/): make setup's build is reused as it is."""
    if os.environ.get("QEL_BUILD_DIR"):
        return pathlib.Path(os.environ["QEL_BUILD_DIR"])
    main = ROOT / "build"
    if cached(main, "QEL_PYTHON") in ("", os.path.abspath(sys.executable)):
        return main
    return ROOT / "build-pip"


def cmake_build():
    check_tensorflow()
    build = build_dir()
    python = os.path.abspath(sys.executable)
    if cached(build, "QEL_PYTHON") != python:
        # Only the libraries: no tests (GoogleTest not needed), no benchmarks.
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build),
                               f"-DQEL_PYTHON={python}", "-DQEL_BUILD_TESTS=OFF",
                               "-DQEL_BUILD_BENCH=OFF"])
    targets = [a for t in TARGETS for a in ("--target", t)]
    subprocess.check_call(["cmake", "--build", str(build), *targets,
                           "-j", str(os.cpu_count() or 1)])
    return build / "lib"


class BuildWithCMake(build_py):
    def run(self):
        editable = getattr(self, "editable_mode", False)
        target = pathlib.Path(self.build_lib) / "qel_tensorflow"
        if not editable:
            shutil.rmtree(target, ignore_errors=True)  # nothing left from an earlier build
        super().run()
        libdir = cmake_build()
        if editable:
            return  # an editable install finds the build tree itself
        target.mkdir(parents=True, exist_ok=True)
        for name in LIBRARIES:
            shutil.copy2(libdir / name, target / name)


setup(
    packages=find_packages(where="python", include=["qel_tensorflow", "qel_tensorflow.*"]),
    package_dir={"": "python"},
    cmdclass={"build_py": BuildWithCMake},
    zip_safe=False,
    # setuptools' own staging area, apart from the CMake trees.
    options={"build": {"build_base": "build/python"}},
)
