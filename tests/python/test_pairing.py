"""Collectives pair by name: processes that trace, branch or schedule
differently finish with identical weights, or end with the named error."""
import pytest

CASES = ["fit_uneven_last_batch", "fit_uneven_steps", "loop_uneven_last_batch",
         "mixed_precision_compile", "mixed_precision_loop", "float64_and_half_gradients",
         "v1_session_orders", "v1_gradients_of_one_op",
         "missing_gradients", "mismatches", "join_with_reduction_in_flight"]


@pytest.mark.parametrize("np_", [2, 3])
def test_processes_that_differ(job, np_):
    j = job(np_, "pairing_job.py", timeout=600)
    assert j.returncode == 0, j
    for case in CASES:
        assert j.count(f": {case}") == np_, (case, j)


def test_stall_is_reported_on_stderr_whatever_the_log_level(job):
    # A setting that is not a number of seconds: one warning, then its default.
    j = job(3, "stall_job.py", "late", env={"TF_CPP_MIN_LOG_LEVEL": "2", "QEL_STALL_SECONDS": "1",
                                             "QEL_STALL_ABORT_SECONDS": "soon"})
    assert j.returncode == 0, j
    assert j.stderr.count('qel: QEL_STALL_ABORT_SECONDS="soon" is not a number of seconds >= 0; '
                          'using 0') == 3, j
    assert j.count("sum 3.0") == 3, j
    reports = [l for l in j.stderr.splitlines() if "has waited" in l]
    assert reports, j
    assert "AllReduceN name=late has waited" in reports[0], reports
    assert "handed over by processes 0,2, not by process 1" in reports[0], reports
    assert "QEL_STALL_ABORT_SECONDS" in reports[0], reports
    # A join that process 1 makes late is reported alike.
    joins = [l for l in reports if "Join name=join has waited" in l]
    assert joins and "for invocation 1: handed over by processes 0,2, not by process 1" in joins[0], reports
    assert j.count("join done") == 3, j
    # The op library's log lines go through TensorFlow's logging, which hides them.
    assert "calling qel_finalize" not in j.output, j


def test_stall_abort_ends_the_job(job):
    j = job(2, "stall_job.py", "never", env={"QEL_STALL_SECONDS": "1", "QEL_STALL_ABORT_SECONDS": "2"},
            timeout=60)
    assert j.returncode != 0, j
    lines = j.lines("QEL Tensorflow failure")
    assert lines and "AllReduceN name=late has waited" in lines[0], j
    assert "not by process 1" in lines[0] and "QEL_STALL_ABORT_SECONDS ends the job" in lines[0], j
