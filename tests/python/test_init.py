"""Library load, op definitions and Init."""
import re

import pytest

from conftest import run_job


def test_op_definitions():
    job = run_job(0, "opdefs_job.py")
    assert job.returncode == 0, job
    assert "OK" in job.stdout, job


@pytest.mark.parametrize("np_", [1, 3])
def test_init_outputs_and_log_lines(job, np_):
    j = job(np_, "init_job.py", "twice")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2 * np_, j
    # One summary line per run of Init on each rank (two runs each), with the
    # rank padded to four columns and two blanks before name=.
    lines = j.lines("local_gpuid=")
    assert len(lines) == 2 * np_, j
    for r in range(np_):
        mine = [l for l in lines if f"[MPI:{r}   ]  name=" in l]
        assert len(mine) == 2, j
        for l in mine:
            assert re.search(r"\]  name=\S+ local_gpuid=-1 local_rank=\d+ local_size=%d$" % np_, l), l
    # Exactly one finalize per process, whatever the number of Init runs.
    fin = j.lines("calling qel_finalize")
    assert sorted(l.split("[MPI:")[1][:5] for l in fin) == sorted(f"{r:<4}]" for r in range(np_)), j


def test_no_init_no_finalize(job):
    j = job(2, "init_job.py", "never")
    assert j.returncode == 0, j
    assert not j.lines("calling qel_finalize"), j


def test_empty_mode_ends_process(job):
    j = job(0, "init_job.py", "empty_mode")
    assert j.returncode != 0, j
    assert "Check failed: !_mode.empty() " in j.output, j
    assert not j.lines("calling qel_finalize"), j


def test_empty_gpuid_is_refused(job):
    j = job(2, "init_job.py", "empty_gpuid")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 4, j


# (Launcher variables left over from another job no longer refuse Init: MPI
# decides, see test_owned_mpi.py.)
@pytest.mark.parametrize("mode, env, needles", [
    ("nccl", {}, ['qel_init(mode="nccl") failed', 'mode "nccl" needs a usable CUDA device']),
], ids=["nccl-without-device"])
def test_failed_library_start_fails_init(job, mode, env, needles):
    j = job(0, "init_job.py", "fails", mode, "Init name=", *needles, env=env)
    assert j.returncode == 0, j
    assert j.lines("OK rank 0: init failure reported"), j
    # Nothing was reported from the failed start, nothing is finalised.
    assert not j.lines("local_gpuid=") and not j.lines("calling qel_finalize"), j
