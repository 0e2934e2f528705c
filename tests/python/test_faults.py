"""How a 2-process job ends when one process fails, leaves or disagrees: with
a non-zero status, soon, and a line that says why; never a hang or a
success with wrong data.  The checkpoint case must end normally."""
import re
import time

import pytest

# Seconds from the fault to the end of the whole job.
BOUND = 10

LEFT = r"process 1 has left the job"
# The line of the op layer, naming the waiting op.
RAW_LEFT = r"QEL Tensorflow failure \S+ AllReduce name=\S+ process 1 has left the job; " \
           r"AllReduce name=\S+ cannot complete without it"
DIFFERS = r"differs between processes, and no data was moved: "
ALLREDUCE_COUNT = (r"FailedPrecondition.*AllReduce name=\S+ " + DIFFERS +
                   r"process 0 has float \[10\] op=sum; process 1 has float \[12\] op=sum")
BCAST_COUNT = r"Bcast name=\S+ " + DIFFERS + r"process 0 has float \[10\] root=0; process 1 has float \[12\]"
BCAST_DTYPE = r"Bcast name=\S+ " + DIFFERS + r"process 0 has int32 \[10\] root=0; process 1 has float \[10\]"

# case, api, the line that must appear, how many times.  A mismatch is
# refused on every process (the sync job checks that on 2 and 3 processes);
# here one line suffices: mpirun may end a process before its own line is out.
CASES = [
    ("raise", "package", r"RuntimeError: fault_job: rank 1 raises", 1),
    ("caught", "package", r"the process has not ended 5 s after its failure; ending it now \(status 1\)", 1),
    ("abort", "package", r"exited on signal 6", 1),
    ("sigkill", "package", r"exited on signal 9", 1),
    ("sigterm", "package", r"exited on signal 15", 1),
    ("exit0", "package", LEFT, 1),
    ("exit0", "raw", RAW_LEFT, 1),
    ("exit1", "raw", RAW_LEFT, 1),
    ("end", "package", LEFT, 1),
    ("end", "raw", RAW_LEFT, 1),
    ("allreduce_count", "raw", ALLREDUCE_COUNT, 1),
    ("bcast_count", "raw", BCAST_COUNT, 1),
    ("bcast_dtype", "package", BCAST_DTYPE, 1),
    ("bcast_variables", "package", r"Bcast name=\S+ " + DIFFERS + r"process 0 has float \[8,4\] root=0; "
                                   r"process 1 has float \[8,5\] root=0", 1),
    ("allreduce_n_layout", "raw", r"AllReduceN name=mismatched_n " + DIFFERS + r"process 0 has float "
                                  r"\[3\], \[5\] op=sum; process 1 has float \[5\], \[3\] op=sum", 1),
]


@pytest.mark.parametrize("case, api, line, times", CASES, ids=[f"{c}-{a}" for c, a, _, _ in CASES])
def test_fault_ends_the_job(job, tmp_path, case, api, line, times):
    j = job(2, "fault_job.py", case, api, str(tmp_path), timeout=180)
    end = time.time()
    assert j.returncode != 0, j
    assert len(re.findall(line, j.output)) >= times, j
    assert "NOT REFUSED" not in j.output and "NOT ENDED" not in j.output, j
    faults = re.findall(r"FAULT (\d+\.\d+) rank 1", j.stdout)
    if faults:
        assert end - float(faults[0]) < BOUND, j
    else:
        assert case.startswith(("allreduce_", "bcast_")), j
    if case == "raise":
        # Python ended as usual on the raising process: its atexit handlers
        # ran and its files were flushed.
        assert "ATEXIT rank 1" in j.stdout, j
        assert (tmp_path / "log.1").read_text() == "the tail of the log\n", j
    if case == "caught":
        assert "CAUGHT rank 0: InternalError" in j.stdout and LEFT in j.stdout, j


def test_process_saving_after_the_others_left_ends_normally(job, tmp_path):
    j = job(2, "fault_job.py", "checkpoint", "package", str(tmp_path), timeout=180)
    assert j.returncode == 0, j
    assert (tmp_path / "checkpoint").read_text() == "weights\n"
    assert "SAVED rank 0" in j.stdout and "has left the job" not in j.output, j
