"""Init's device branch and the CPU paths of a GPU build, on the stand-in
device or with no CUDA at all.  Usage: device_job.py <case>

  bind         Init binds the local rank's GPU; CPU collectives still work
  bad_gpu      Init asks for a GPU that does not exist (the process ends)
  count_fails  the CUDA runtime cannot count its devices (the process ends)
  no_cuda      no CUDA runtime can be loaded: a CPU job runs, local_gpuid=-1
"""
import ctypes
import os
import sys

from common import check, done, ops, tf

case = sys.argv[1]
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))
size = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))
local_rank = int(os.environ.get("OMPI_COMM_WORLD_LOCAL_RANK", "0"))


def init(gpu):
    return [int(o.numpy()[0]) for o in ops.init(user_gpuid=tf.constant([gpu]), mode="auto")]


def cpu_collectives():
    x = tf.constant([float(rank + 1)] * 5)
    check(ops.all_reduce(input=x).numpy().tolist() == [size * (size + 1) / 2] * 5, "all_reduce")
    check(ops.bcast(input=x).numpy().tolist() == [1.0] * 5, "bcast")


if case == "bind":
    check(init(local_rank)[4] == local_rank, "local_gpuid is not the local rank")
    cpu_collectives()
elif case == "bad_gpu":
    init(99)
    check(False, "Init with GPU 99 returned")
elif case == "count_fails":
    init(0)
    check(False, "Init returned although the runtime failed")
elif case == "no_cuda":
    for lib in os.environ["HIDDEN_LIBS"].split(":"):
        try:
            ctypes.CDLL(lib)
            check(False, f"{lib} can still be loaded")
        except OSError:
            pass
    check(init(0)[4] == -1, "local_gpuid is not -1 without CUDA")
    cpu_collectives()
else:
    check(False, f"unknown case {case}")
done(case)
