"""AllReduceN check mode across processes: no check at or below 1e-5 or with
one process, one summary line per checked reduction, and a failing check
that reports, writes its dump files and ends the job with status 3."""
import re

import numpy as np
import pytest

from conftest import BUILD

# The fault-injection library of tests/ops, built beside the op library.
FAULTS = BUILD / "lib" / "libqel_test_faults.so"


def summaries(job, r):
    """(name, max_err) of rank r's summary lines, in order; each must be an
    INFO line with "] check" and twelve blanks before " name="."""
    found = []
    for line in job.output.splitlines():
        m = re.search(r"\[MPI:%d\s*\] check(.*) name=(\S+) max_err=(\S+)$" % r, line)
        if m:
            assert line.startswith("I") and m.group(1) == " " * 12, line
            found.append(m.groups()[1:])
    return found


@pytest.mark.parametrize("np_, dbg", [(1, "dbg"), (2, "dbg"), (3, "nodbg")])
def test_summary_line_per_checked_reduction(job, np_, dbg):
    # Preloaded to count the collective library's reductions.
    j = job(np_, "check_graph.py", dbg, env={"LD_PRELOAD": str(FAULTS), "QEL_TEST_FAULTS": str(FAULTS)})
    assert j.returncode == 0, j
    assert len(re.findall(r"OK rank \d+: check graph", j.stdout)) == np_, j
    # Three steps of K0..K3: only K2 and K3 are checked, once per step, and
    # only with more than one process.  K3 ("avg") is compared with the sum
    # divided by the process count, so it passes a tight tolerance.
    # Found in the text: mpirun may join two ranks' lines.
    expected = re.findall(r"EXPECT (\d+) (K\d) (\d\.\d{9}e[+-]\d\d)", j.stdout)
    for r in range(np_):
        mine = [(n, e) for rr, n, e in expected if rr == str(r)]
        assert [n for n, _ in mine] == ([] if np_ == 1 else ["K2", "K3"] * 3), (r, j)
        assert all(e == "0.000000000e+00" for _, e in mine), mine
        # Kernels whose inputs are ready together may be reduced in either
        # order (the processes agree on it), so the lines are compared as a set.
        assert sorted(summaries(j, r)) == sorted(mine), (r, j)
    assert j.count("] check") == len(expected), j
    assert not j.lines("numerical error") and not j.lines("NAN detected"), j


def notices(job, r):
    """The files named by rank r's dump notices, in order (found in the
    text: mpirun may join two ranks' lines)."""
    return re.findall(r" {3}%d> writing dump (qel\.\w+\d)" % r, job.stdout)


def read_floats(path):
    return np.fromfile(path, dtype=np.float32)


def test_nan_reported_and_dumped(job, tmp_path):
    j = job(2, "check_fail.py", "nan", cwd=tmp_path, timeout=180)
    assert j.returncode == 3, j
    assert not j.lines("FAIL") and not j.lines(": step 1"), j
    nan = j.lines("NAN detected")
    assert nan and all(re.search(r"^W.*\[MPI:\d   \] NAN detected at i=5$", l) for l in nan), j
    # Every rank finds the NaN; once the first has exited with status 3 the
    # launcher ends the others, maybe before their dumps are complete.  The
    # first one's are, and so is every dump of full size.
    total = np.concatenate([np.arange(1, 5), np.arange(5, 8)]).astype(np.float32) * 3
    total[5] = np.nan
    complete = []
    for r in range(2):
        files = [tmp_path / f"qel.{name}{r}" for name in ("after", "before")]
        full = [f for f in files if f.exists() and f.stat().st_size == total.nbytes]
        for f in full:
            assert np.array_equal(read_floats(f), total, equal_nan=True), f
        if len(full) == 2:
            assert notices(j, r) == [f"qel.after{r}", f"qel.before{r}"], j
            complete.append(r)
        # The passing first step wrote its summary line.
        assert len(summaries(j, r)) == 1, j
    assert complete, j


def test_numerical_error_on_one_rank_ends_the_job(job, tmp_path):
    # Rank 1 reports and exits; ranks 0 and 2 pass, go on to the next step
    # and wait there for rank 1 until the launcher ends the job.
    j = job(3, "check_fail.py", "mismatch", cwd=tmp_path, timeout=180,
            env={"LD_PRELOAD": str(FAULTS), "QEL_TEST_FAULTS": str(FAULTS)})
    assert j.returncode == 3, j
    errors = j.lines("numerical error")
    assert len(errors) == 1 and errors[0].startswith("W"), j
    assert errors[0].endswith(
        "[MPI:1   ]  _global_buf_size=10 numerical error i=7 error=6.666666667e-01 "
        "host_before_global_buf_ptr[i]=3.000000000e+00 host_after_global_buf_ptr[i]=1.000000000e+00"), errors
    assert notices(j, 1) == ["qel.after1", "qel.before1"], j
    assert sorted(p.name for p in tmp_path.iterdir()) == ["qel.after1", "qel.before1"]
    before = np.array([3 * 2.0 ** -17] * 7 + [3, 6, 6], dtype=np.float32)
    after = np.array([2.0 ** -17] * 7 + [1, 2, 2], dtype=np.float32)
    assert read_floats(tmp_path / "qel.after1").tobytes() == after.tobytes()
    assert read_floats(tmp_path / "qel.before1").tobytes() == before.tobytes()
    for r in (0, 2):
        assert summaries(j, r) == [("AllReduceN", "0.000000000e+00")], j
    assert not j.lines("FAIL"), j
