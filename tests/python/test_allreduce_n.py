"""AllReduceN: groups of tensors reduced with one fused call per kernel, in
the same order on every process, completed in reverse order."""
import collections
import re

import pytest

from conftest import BUILD

FAULTS = BUILD / "lib" / "libqel_test_faults.so"


@pytest.fixture(scope="session")
def faults():
    """Environment that preloads the fault-injection library (built with the
    C++ tests)."""
    if not FAULTS.exists():
        pytest.fail(f"{FAULTS} is missing: build the tests first (make test does)")
    return {"LD_PRELOAD": str(FAULTS), "QEL_TEST_FAULTS": str(FAULTS)}


def oks(job):
    """Checks passed, counted in the text: mpirun may join two ranks' lines."""
    return len(re.findall(r"OK rank \d+: ", job.stdout))


def rank_lines(job, r, pattern):
    """The groups of pattern's matches among rank r's log lines, in order."""
    prefix = re.compile(r"\[MPI:%d\s*\] " % r)
    return [m.groups() for l in job.output.splitlines() if prefix.search(l)
            for m in [re.search(pattern, l)] if m]


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_graph_kernels_pair_in_registry_order(job, faults, np_):
    j = job(np_, "allreduce_n_graph.py", env=faults)
    assert j.returncode == 0, j
    assert oks(j) == 2 * np_, j

    steps, cycle = 5, ["K0", "K1", "K2", "K3"]
    for r in range(np_):
        # Each rank delays a different kernel's inputs, yet every rank reduces
        # the kernels in registry order and completes them in reverse, every step.
        reduced = [n for (n,) in rank_lines(j, r, r"\]  name=(\S+) _op_avg=")]
        completed = [n for (n,) in rank_lines(j, r, r"\]  name=(\S+) done$")]
        assert reduced == cycle * steps + ["K4"] * 4, (r, reduced)
        assert completed == cycle[::-1] * steps + ["K4"] * 4, (r, completed)
        assert len(rank_lines(j, r, r"(QEL Allreduce background thread started\.)$")) == 1, j
        assert len(rank_lines(j, r, r"(background thread exiting)$")) == 1, j

    # The layout line, whatever dbg says: rank 0 only, at the first invocation
    # and at every change of layout.
    layouts = re.findall(r"\[MPI:(\d+)\s*\]  name=(\S+) _global_buf_size=(\d+) _N=(\d+)$",
                         j.output, re.M)
    assert collections.Counter(layouts) == collections.Counter(
        [("0", "K0", "12", "4"), ("0", "K1", "7", "1"), ("0", "K2", "11", "2"),
         ("0", "K3", "0", "2"), ("0", "K4", "5", "2"), ("0", "K4", "5", "2"),
         ("0", "K4", "2", "2"), ("0", "K4", "10", "2")]), j


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_eager_one_kernel(job, faults, np_):
    j = job(np_, "allreduce_n_eager.py", env=faults)
    assert j.returncode == 0, j
    assert oks(j) == 3 * np_, j
    # Not traced without dbg.
    assert not j.lines(" ComputeAsync"), j


def test_kernel_before_init_ends_process(job):
    j = job(0, "allreduce_n_fail.py", "before_init")
    assert j.returncode != 0, j
    assert "Check failed: qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized " in j.output, j
    assert not j.lines("FAIL"), j


def test_fused_buffer_that_cannot_be_allocated_ends_the_job(job):
    j = job(2, "allreduce_n_fail.py", "no_buffer", timeout=120)
    assert j.returncode != 0, j
    failure = [l for l in j.stdout.splitlines() if l.startswith("QEL Tensorflow failure ")]
    assert len(failure) == 1, j
    assert re.match(r"QEL Tensorflow failure \S+:allreduce_n\.cc:\d+ all_reduce AllReduceN "
                    r"name=AllReduceN cannot allocate its fused buffer of 134217728 bytes$",
                    failure[0]), failure
    assert not j.lines("FAIL"), j
