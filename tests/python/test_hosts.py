"""The main job, a fault case and the collective library's all-reduce tests
across three hosts made as network namespaces on this machine
(scripts/hosts.sh), Open MPI over TCP."""
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, ROOT

SCRIPT = ROOT / "scripts" / "hosts.sh"


def hosts(*args, timeout):
    return subprocess.run([str(SCRIPT), *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONUNBUFFERED="1"))


@pytest.fixture(scope="module")
def namespaces():
    if shutil.which("ip") is None:
        pytest.skip("no `ip` command (iproute2): network namespaces cannot be made here")
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    p = hosts("check", timeout=60)
    if p.returncode != 0:
        pytest.skip(f"network namespaces cannot be made here: {p.stderr.strip()}")


def test_main_job_and_a_leaving_process_across_three_hosts(namespaces):
    p = hosts("demo", timeout=900)
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    assert "largest weight difference between processes: 0" in out, out
    # The fault case: rank 0 (host h1) names a process of another host.
    assert "QEL Tensorflow failure h1:" in out and "has left the job" in out, out
    assert "the fault case ended with a non-zero status" in out, out


def test_allreduce_through_shared_memory_and_between_hosts(namespaces):
    """Two processes on each of three hosts: shared memory on each host and
    MPI between them, every case of the library's all-reduce tests."""
    p = hosts("run", "6", str(BUILD / "tests" / "collective" / "tests_collective"),
              "--gtest_filter=*Allreduce*", timeout=300)
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    assert "[  PASSED  ]" in out and "FAILED" not in out, out
