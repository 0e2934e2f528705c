"""Programs written in the style of the field's common data-parallel API,
with only the import changed, and the package's launcher."""
import os
import shlex
import subprocess
import sys

import pytest

from conftest import JOBS, MPIRUN


@pytest.mark.parametrize("np_", [1, 3])
def test_collectives(job, np_):
    j = job(np_, "api_collectives_job.py")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 6 * np_, j


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_every_collective_and_type(job, np_):
    j = job(np_, "collectives_job.py", timeout=600)
    assert j.returncode == 0, j
    assert j.count("OK rank") == 5 * np_, j


@pytest.mark.parametrize("np_", [1, 3])
def test_helpers(job, np_):
    j = job(np_, "api_helpers_job.py")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 9 * np_, j


@pytest.mark.parametrize("np_", [2, 3])
def test_legacy_keras(job, np_):
    """tf.keras is tf_keras (TF_USE_LEGACY_KERAS=1, tf-keras 2.21)."""
    j = job(np_, "legacy_keras_job.py", env={"TF_USE_LEGACY_KERAS": "1"}, timeout=600)
    assert j.returncode == 0, j
    assert j.count("OK rank") == 6 * np_, j


def test_keras_fit_with_the_four_callbacks(job):
    j = job(2, "api_keras_job.py")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2 * 6, j
    assert j.count("finished gradual learning rate warmup to 0.1.") == 1, j
    assert j.count("jit_compile='auto' becomes False") == 1, j


CHECKS = ["objects in a tf.compat.v1 session", "float16 scaled in float32, rounded once",
          "IndexedSlices: only unscaled sums and averages",
          "alltoall: the tensor alone without splits",
          "gradients of allgather, broadcast and reducescatter", "local sources and broadcast_",
          "gradient of broadcast in a tf.compat.v1 graph"]


def test_what_programs_of_the_common_api_check(job):
    """Each section reports on every rank; a wait for ever (the graph
    broadcast gradient before its fix) ends the job instead of hanging."""
    j = job(2, "api_checks_job.py", env={"QEL_STALL_ABORT_SECONDS": "60"})
    for name in CHECKS:
        for r in range(2):
            assert f"OK rank {r}: {name}\n" in j.stdout, (name, j)
    assert j.returncode == 0 and "FAIL" not in j.output, j


def launch(*args, timeout=300):
    env = dict(os.environ, PYTHONUNBUFFERED="1", CUDA_VISIBLE_DEVICES="",
               TF_CPP_MIN_LOG_LEVEL="1", TF_ENABLE_ONEDNN_OPTS="0", QEL_TEST_SETTING="1")
    return subprocess.run([sys.executable, "-m", "qel_tensorflow.run", *args],
                          capture_output=True, text=True, timeout=timeout, env=env)


def test_launcher_runs_a_custom_loop_with_fp16_and_first_batch_broadcast():
    # The test machine's transports (see conftest), passed through --mpi-args.
    transports = shlex.join(MPIRUN[MPIRUN.index("--mca"):])
    p = launch("-np", "2", "--mpi-args", transports, str(JOBS / "api_loop_job.py"))
    assert p.returncode == 0, p.stdout + p.stderr
    first = p.stdout.splitlines()[0]
    assert first.startswith("qel_tensorflow.run: mpirun -np 2 ") and \
        first.endswith(f"{sys.executable} {JOBS / 'api_loop_job.py'}"), first
    assert p.stdout.count("largest weight difference 0.0") == 2, p.stdout + p.stderr


@pytest.mark.parametrize("args, words", [
    (["-np", "4", "-H", "h1:2,h2:2", "--dry-run", "train.py", "--epochs", "3"],
     ["-np 4", "--oversubscribe", "--bind-to none", "-H h1:2,h2:2", "-x QEL_TEST_SETTING",
      f"{sys.executable} train.py --epochs 3"]),
    (["-np", "2", "--hostfile", "hosts", "--dry-run", "python3", "-u", "t.py"],
     ["--hostfile hosts", "QEL_TEST_SETTING python3 -u t.py"]),
    (["-np", "3", "--min-np", "2", "--max-np", "4", "-H", "h1:2,h2:3", "--dry-run", "t.py"],
     ["-np 4 ", "-H h1:2,h2:2 ", "-x QEL_ELASTIC_JOB -x QEL_ELASTIC_RESETS -x QEL_TEST_SETTING",
      f"{sys.executable} t.py"]),
])
def test_launcher_line(args, words):
    p = launch(*args)
    assert p.returncode == 0, p.stdout + p.stderr
    line = p.stdout.strip()
    assert line.startswith("qel_tensorflow.run: mpirun "), line
    root = "--allow-run-as-root" in line
    assert root == (os.geteuid() == 0), line
    for w in words:
        assert w in line, (w, line)


def test_launcher_starts_without_tensorflow():
    """The launcher and its host parsing import neither TensorFlow nor the op library."""
    code = ("import runpy, sys\n"
            "sys.argv = ['qel_tensorflow.run', '-np', '2', '-H', 'h1:2', '--dry-run', 't.py']\n"
            "runpy.run_module('qel_tensorflow.run', run_name='__main__')\n")
    check = "import sys; assert 'tensorflow' not in sys.modules, 'TensorFlow was imported'"
    p = subprocess.run([sys.executable, "-c", f"import atexit\natexit.register(lambda: exec({check!r}))\n{code}"],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and "mpirun -np 2" in p.stdout, p.stdout + p.stderr
    assert "TensorFlow was imported" not in p.stderr, p.stderr
