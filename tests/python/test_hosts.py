"""The main job, a fault case, the collective library's all-reduce tests
and elastic training across three hosts made as network namespaces on this
machine (scripts/hosts.sh), Open MPI over TCP."""
import os
import re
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
    MPI between them, every case of the library's all-reduce tests; the
    library's view of the hosts (local ranks, nodes) against their names, also
    with hosts of 2, 2 and 1 processes."""
    for np_, tests in (("6", "*Allreduce*:Startup.LocalRankCountsRanksOnThisHost"),
                       ("5", "Startup.LocalRankCountsRanksOnThisHost")):
        p = hosts("run", np_, str(BUILD / "tests" / "collective" / "tests_collective"),
                  f"--gtest_filter={tests}", timeout=300)
        out = p.stdout + p.stderr
        assert p.returncode == 0, out
        assert "[  PASSED  ]" in out and "FAILED" not in out, out


def test_elastic_training_loses_a_host_and_gains_it_back(namespaces):
    """The elastic launcher in h1 trains on h1..h3; h3's namespace is torn
    down mid-training with its processes, and the job goes on on h1 and h2
    from the last commit; when h3 is made again the discovery script lists
    it, every process stops at the same commit and the job goes on on
    three hosts.  No batch is skipped."""
    p = hosts("elastic", timeout=900)
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    jobs = re.findall(r"qel_tensorflow.run: mpirun -np \d+ .*?-H (\S+)", out)
    assert jobs == ["h1:1,h2:1,h3:1", "h1:1,h2:1", "h1:1,h2:1,h3:1"], out
    assert "hosts changed: h1:1,h2:1 -> h1:1,h2:1,h3:1" in out, out
    assert "the processes stopped at a commit for the new hosts" in out, out
    assert re.search(r"2 processes resume from commit 0-\d+ ", out), out
    # h3 still holds commits of the first job: the newer ones of h1 win.
    assert re.search(r"3 processes resume from commit 1-\d+ \(held by process 0\)", out), out
    assert "RESET size=2" in out and "RESET size=3" in out, out
    steps = re.findall(r"STEP (\d+):(\d+) of", out)
    assert set(steps) == {(str(e), str(b)) for e in range(5) for b in range(6)}, out
    assert out.count("SAME WEIGHTS") == 3 and "TRAINED" in out, out
