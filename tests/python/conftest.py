"""Helpers for tests that run jobs under mpirun."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
JOBS = pathlib.Path(__file__).resolve().parent / "jobs"
# QEL_BUILD_DIR picks another build tree (default: build/).
BUILD = pathlib.Path(os.environ.get("QEL_BUILD_DIR", ROOT / "build")).resolve()
LIB = BUILD / "lib" / "libqel_MDR_ops.so"

MPIRUN = [
    "mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
    "--mca", "btl", "self,vader,tcp", "--mca", "btl_vader_single_copy_mechanism", "none",
]


class Job:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def output(self):
        return self.stdout + self.stderr

    def lines(self, needle):
        """Lines of stdout and stderr that contain needle."""
        return [l for l in self.output.splitlines() if needle in l]

    def count(self, needle):
        """Occurrences of needle in stdout and stderr (lines that two ranks
        wrote at once may share a line)."""
        return self.output.count(needle)

    def __repr__(self):
        return f"rc={self.returncode}\n--- stdout\n{self.stdout[-6000:]}\n--- stderr\n{self.stderr[-6000:]}"


def run_job(np, script, *args, timeout=300, env=None, cwd=None, wrap=None):
    """Run jobs/<script> with np processes; np=0 starts it alone, without mpirun.
    wrap: a command that runs the whole job as its arguments."""
    e = dict(os.environ)
    e.update({"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
              "QEL_OPS_LIB": str(LIB), "PYTHONUNBUFFERED": "1",
              "TF_ENABLE_ONEDNN_OPTS": "0", "CUDA_VISIBLE_DEVICES": ""})
    e.pop("TF_CPP_MIN_LOG_LEVEL", None)
    if env:
        e.update(env)
    cmd = [sys.executable, str(JOBS / script), *map(str, args)]
    if np:
        cmd = MPIRUN + ["-np", str(np)] + cmd
    if wrap:
        cmd = list(wrap) + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=e, cwd=cwd)
    return Job(proc)


@pytest.fixture(scope="session")
def job():
    if not LIB.exists():
        pytest.fail(f"{LIB} is missing: build first (make test does)")
    return run_job
