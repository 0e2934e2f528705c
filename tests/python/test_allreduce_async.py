"""AllReduceAsync and Wait: an averaging all-reduce started in one run of a
graph and completed in the next."""
import re

import pytest

SECTIONS = ["fresh waits", "documented pattern", "event_id", "refused starts", "left in flight"]
MULTIPLE = re.compile(
    r"^QEL Tensorflow failure [^\s:]+:allreduce_async\.cc:\d+ Compute "
    r"Multiple QEL Calls Running\n\n", re.M)


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_split_allreduce(job, np_):
    j = job(np_, "async_job.py", "main")
    assert j.returncode == 0, j
    for r in range(np_):
        for section in SECTIONS:
            assert f"OK rank {r}: {section}" in j.stdout, j

    # One line per slot at its first start, on rank 0 only; refused starts
    # log nothing.
    starts = j.lines("_global_buf_size=")
    assert all("[MPI:0   ]  name=" in l for l in starts), j
    got = sorted(re.search(r"name=(\S+) _global_buf_size=(\d+) _N=(\d+)$", l).groups()
                 for l in starts)
    assert got == [("exit_start", "12", "1"), ("fed_start", "16", "1"), ("first", "28", "3"),
                   ("pattern_start", "28", "2")], j

    # The slot left in flight is waited for at exit, then the library is
    # finalised once per process.
    fin = j.lines("calling qel_finalize")
    assert sorted(l.split("[MPI:")[1][:5] for l in fin) == [f"{r:<4}]" for r in range(np_)], j


def test_second_start_in_flight_ends_the_job(job):
    # Rank 0 ends with status 1; the launcher then ends rank 1, left waiting
    # for a reduction that rank 0 never joins.
    j = job(2, "async_job.py", "collide", timeout=180)
    assert j.returncode == 1, j
    assert len(MULTIPLE.findall(j.stdout)) == 1, j
    assert "FAIL" not in j.stdout, j
    assert not j.lines("calling qel_finalize"), j


def test_unallocatable_buffer_ends_the_process(job):
    j = job(0, "async_job.py", "nomem")
    assert j.returncode == 1, j
    assert re.search(r"^QEL Tensorflow failure [^\s:]+:allreduce_async\.cc:\d+ Compute "
                     r"cannot allocate 268435456 bytes for the buffer of async slot 0$",
                     j.stdout, re.M), j


def test_wait_for_a_late_start_holds_no_thread(job):
    # With one inter-op thread, rank 0's Wait waits for rank 1's start while
    # the collective that rank 1 runs first completes.
    j = job(2, "async_job.py", "late", timeout=300)
    assert j.returncode == 0, j
    assert j.count(": late") == 2, j


def test_exit_with_a_wait_on_a_start_that_never_ran(job):
    j = job(2, "async_job.py", "exit", timeout=120)
    assert j.returncode == 0, j
    assert j.count(": exit") == 2, j
    assert len(j.lines("calling qel_finalize")) == 2, j
