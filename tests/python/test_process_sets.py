"""Process sets and Adasum in the op library: every collective within a set,
sets that overlap, join within a set, the errors; Adasum against a NumPy
reference of the same recursion."""
import pytest


def test_collectives_within_process_sets(job):
    j = job(4, "process_sets_ops.py", "sets", timeout=600, env={"QEL_STALL_SECONDS": "1"})
    assert j.returncode == 0, j
    for what in ["collectives on the even and odd ranks", "join within a set", "overlapping sets", "errors",
                 "adasum"]:
        assert j.count(f": {what}\n") == 4, (what, j)
    reports = j.lines("AllReduceN name=late of process set 4 (ranks 1,2,3) has waited")
    assert reports and "handed over by processes 1,2, not by process 3" in reports[0], j


@pytest.mark.parametrize("np_,mode,line", [(2, "adasum", "adasum"), (3, "adasum3", "adasum refused")])
def test_adasum(job, np_, mode, line):
    j = job(np_, "process_sets_ops.py", mode)
    assert j.returncode == 0, j
    assert j.count(f": {line}\n") == np_, j
