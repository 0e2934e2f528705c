"""Bcast and AllReduce: results across real processes, kernel rows, trace
lines, and the refusal to build before Init."""
import json
import re

import pytest

from conftest import BUILD

TRACE = re.compile(r"\[MPI:(\d+) *\] (qel_bcast|qel_allreduce) name=(\S+) dev=-1 "
                   r"input_size=(\d+) r=0$")


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_results_and_trace_lines(job, np_):
    j = job(np_, "sync_job.py", "collectives")
    assert j.returncode == 0, j
    # Ranks' outputs are merged by mpirun, not always at line ends: find the
    # reports wherever they are.
    assert len(re.findall(r"OK rank \d+: ", j.stdout)) == (3 if np_ == 1 else 4) * np_, j
    reports = {int(r): json.loads(c)
               for r, c in re.findall(r"CALLS rank (\d+) (\{.*?\})\n", j.stdout)}
    assert sorted(reports) == list(range(np_)), j
    # With dbg on: one line per call that reached the collective library,
    # with the element count of that call, on every rank.
    for r, calls in reports.items():
        traced = {"qel_bcast": [], "qel_allreduce": []}
        names = set()
        for line in j.lines(f"[MPI:{r:<4}] qel_"):
            m = TRACE.search(line)
            assert m, line
            traced[m[2]].append(int(m[4]))
            names.add(m[3])
        assert {k: sorted(v) for k, v in traced.items()} == \
               {k: sorted(v) for k, v in calls.items()}, j
        assert {"sync_bcast_w", "sync_allreduce_g"} <= names, names


def test_kernel_rows_and_no_trace_without_dbg(job):
    gpu = "QEL_HAVE_CUDA_BUILD:INTERNAL=ON" in (BUILD / "CMakeCache.txt").read_text()
    j = job(0, "sync_job.py", "registry", "gpu" if gpu else "cpu")
    assert j.returncode == 0, j
    assert j.lines("OK rank 0: registry") and j.lines("OK rank 0: graph"), j
    assert not j.lines("] qel_"), j


@pytest.mark.parametrize("op", ["bcast", "all_reduce"])
def test_kernel_built_before_init_ends_process(job, op):
    j = job(0, "sync_job.py", "before_init", op)
    assert j.returncode != 0, j
    assert "Check failed: qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized " \
        in j.output, j
    assert "built before Init" not in j.output, j


def test_bcast_of_more_than_2GiB(job):
    # About 4 GiB per rank (input and output).
    j = job(2, "sync_job.py", "big", timeout=600)
    assert j.returncode == 0, j
    assert len(re.findall(r"OK rank \d+: big bcast", j.stdout)) == 2, j
