"""Runs an elastic program (a script and its arguments) with one fault:
rank RANK dies of SIGKILL when it is about to commit a state whose counters
have the given values (epoch=1,batch=3), the first time in the whole job
(the file MARKER remembers it).

    elastic_kill.py MARKER RANK COUNTERS SCRIPT ARGS...
"""
import os
import runpy
import signal
import sys

import linebuf  # noqa: F401  (one write per printed line)
from qel_tensorflow.elastic import _state

marker, rank, counters = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wanted = dict(item.split("=") for item in counters.split(","))
commit = _state.State.commit


def commit_or_die(state):
    if (os.environ.get("OMPI_COMM_WORLD_RANK") == str(rank) and not os.path.exists(marker)
            and all(str(getattr(state, k)) == v for k, v in wanted.items())):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return commit(state)


_state.State.commit = commit_or_die
sys.argv = sys.argv[4:]
runpy.run_path(sys.argv[0], run_name="__main__")
