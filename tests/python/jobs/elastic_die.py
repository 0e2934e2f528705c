"""A program that fails at once under the elastic launcher:
  kill   rank 1 dies of SIGKILL (nothing imported);
  raise  every process raises an exception (the package imported)."""
import os
import signal
import sys

if sys.argv[1] == "kill":
    if os.environ.get("OMPI_COMM_WORLD_RANK") == "1":
        os.kill(os.getpid(), signal.SIGKILL)
else:
    import qel_tensorflow.elastic  # noqa: F401  (how an exception ends the process)
    raise ValueError("elastic_die: a fault of the program")
