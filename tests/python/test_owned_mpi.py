"""The package beside other code: an application that owns MPI (mpi4py),
communicators of its own, exits that keep Python's promises, Keras save and
load, and rank and size from MPI whatever the launcher."""
import re
import time

import pytest

from conftest import BUILD

FAULTS = BUILD / "lib" / "libqel_test_faults.so"
# What Open MPI says when something calls MPI after MPI_Finalize.
AFTER_FINALIZE = re.compile(r"called after MPI_FINALIZE|MPI_FINALIZE was invoked|"
                            r"after MPI_Finalize|Finalize.*already", re.I)

pytest.importorskip("mpi4py", reason="mpi4py is in requirements.txt: make setup installs it")


def finalized_once_per_process(j, ranks):
    """One finalisation line per process, by their ranks in the job."""
    fin = j.lines("calling qel_finalize")
    return sorted(l.split("[MPI:")[1][:5] for l in fin) == sorted(f"{r:<4}]" for r in ranks)


# The halves of 3 processes: ranks 0 and 1 in one, 0 in the other.
@pytest.mark.parametrize("case, np_, sections, ranks", [
    ("owned", 2, ["collectives", "waiting", "failed allocations", "async refuses TF2 variables"],
     [0, 1]),
    ("comm", 3, ["init on a communicator"], [0, 1, 0]),
    ("raw", 2, ["raw ops"], [0, 1]),
], ids=["package", "communicator", "raw-ops"])
def test_application_owned_mpi_ends_cleanly(job, case, np_, sections, ranks):
    j = job(np_, "owned_mpi_job.py", case,
            env={"LD_PRELOAD": str(FAULTS), "QEL_TEST_FAULTS": str(FAULTS)})
    assert j.returncode == 0, j
    for r in range(np_):
        for section in sections:
            assert f"OK rank {r}: {section}" in j.stdout, j
    # The library stopped and left before mpi4py finalised MPI: no MPI call
    # after it, and one orderly finalisation per process.
    assert not AFTER_FINALIZE.search(j.output), j
    assert finalized_once_per_process(j, ranks), j


def test_uncaught_exception_with_application_owned_mpi(job, tmp_path):
    j = job(2, "owned_mpi_job.py", "raise", str(tmp_path), timeout=180)
    end = time.time()
    assert j.returncode != 0, j
    assert "RuntimeError: owned_mpi_job: rank 1 raises" in j.output, j
    assert "NOT ENDED" not in j.stdout, j
    assert "ATEXIT rank 1" in j.stdout, j
    assert (tmp_path / "log.1").read_text() == "the tail of the log\n", j
    fault = float(re.search(r"FAULT (\d+\.\d+) rank 1", j.stdout).group(1))
    assert end - fault < 10, j


def test_keras_save_and_load(job, tmp_path):
    j = job(2, "keras_saving_job.py", str(tmp_path), timeout=300)
    assert j.returncode == 0, j
    for r in range(2):
        for section in ["saved", "keras.models.load_model", "qel_tensorflow.keras.load_model"]:
            assert f"OK rank {r}: {section}" in j.stdout, j
    assert "OK rank 0: loaded without the package" in j.stdout, j


# A process started alone: rank and size are MPI's, whatever the environment
# says.  Inside a Slurm allocation (no srun) nothing is said; launcher
# variables of a launch (left over, or srun without the MPI plugin) give one
# warning that the process works alone.
@pytest.mark.parametrize("env, warned", [
    ({"SLURM_JOB_ID": "7", "SLURM_NTASKS": "2", "SLURM_NPROCS": "2", "SLURM_PROCID": "0",
      "SLURM_LOCALID": "0", "SLURM_NODEID": "0"}, False),
    ({"PMI_RANK": "2", "PMI_SIZE": "4"}, True),
], ids=["slurm-allocation", "leftover-launch"])
def test_lone_process_takes_rank_and_size_from_mpi(job, env, warned):
    j = job(0, "init_job.py", "alone", env=env)
    assert j.returncode == 0, j
    assert "OK rank 0: alone as rank 0 of 1" in j.stdout, j
    warning = j.lines("warning: MPI runs this process alone (rank 0 of 1)")
    assert len(warning) == (1 if warned else 0), j
    if warned:
        assert "PMI_SIZE=4 says a launcher started it as one of 4 processes" in warning[0], j
