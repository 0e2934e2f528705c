"""What the elastic launcher and its processes agree on: exit statuses, the
notice of new hosts and where a job keeps its commits."""
import os

# Every process stopped at a commit because the launcher announced a change
# of hosts: the launcher starts the job again on the new hosts.
EXIT_HOSTS_UPDATED = 75
# The program raised an exception other than a failed collective operation:
# a fault of the program, which a restart would only repeat.
EXIT_PROGRAM_ERROR = 76

# The launcher writes this line to mpirun's standard input, which Open MPI
# hands to rank 0.
HOSTS_UPDATED_NOTICE = b"qel-elastic: hosts updated\n"


def job_directory(base_dir, job):
    """The directory of one elastic job's commits on every host, private to
    the user who runs it."""
    return os.path.join(base_dir, f"qel-elastic-{os.geteuid()}-{job}")
