"""The Python package and the training example."""
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import ROOT, run_job

EXAMPLE = ROOT / "examples" / "train_digits.py"


def run_example(np_, *args, timeout=600):
    cmd = [sys.executable, str(EXAMPLE), *args]
    if np_:
        cmd = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
               "-np", str(np_)] + cmd
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               CUDA_VISIBLE_DEVICES="", PYTHONUNBUFFERED="1")
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("variant", [[], ["--keras"]], ids=["tape", "keras"])
def test_example_trains_two_processes(variant):
    p = run_example(2, "--epochs", "10", *variant)
    assert p.returncode == 0, p.stdout + p.stderr
    out = p.stdout
    assert "epoch  10/10" in out and "samples/s" in out, out
    acc = float(out.split("test accuracy ")[1].split()[0])
    # The run is deterministic: the two-layer network reaches about 0.94 on
    # the held-out digits after 10 epochs at 2 processes (chance is 0.1); 0.9
    # leaves room for a change of TensorFlow's kernels, not for a broken
    # reduction, which also shows in the weight comparison below.
    assert acc > 0.9, out
    assert "largest weight difference between processes: 0" in out, out


def test_one_process_trains_as_without_library(tmp_path):
    with_lib, without = tmp_path / "qel.npz", tmp_path / "plain.npz"
    p = run_example(1, "--epochs", "2", "--save", str(with_lib))
    assert p.returncode == 0, p.stdout + p.stderr
    p = run_example(0, "--epochs", "2", "--no-qel", "--save", str(without))
    assert p.returncode == 0, p.stdout + p.stderr
    a, b = np.load(with_lib), np.load(without)
    assert a.files == b.files
    for k in a.files:
        assert np.array_equal(a[k], b[k]), k


def test_package_errors_and_conversions(job):
    j = job(2, "package_job.py", "errors")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2 * 7, j


def test_exception_on_one_rank_ends_the_job(job):
    start = time.monotonic()
    j = job(2, "package_job.py", "raise", timeout=120)
    assert j.returncode != 0, j
    assert "rank 1 fails on purpose" in j.output, j
    assert "the collective returned" not in j.output, j
    assert time.monotonic() - start < 100, j


def test_pip_install_ships_the_libraries(tmp_path):
    target = tmp_path / "site"
    p = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                        "--no-deps", "--target", str(target), str(ROOT)],
                       capture_output=True, text=True, timeout=900)
    assert p.returncode == 0, p.stdout + p.stderr
    pkg = target / "qel_tensorflow"
    assert (pkg / "libqel_MDR_ops.so").exists() and (pkg / "libqel.so").exists()
    code = ("import qel_tensorflow as q, tensorflow as tf; print(q.library_path()); "
            "print(q.init().size)")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, PYTHONPATH=str(target)), cwd=str(tmp_path))
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.splitlines() == [str(pkg / "libqel_MDR_ops.so"), "1"], p.stdout
