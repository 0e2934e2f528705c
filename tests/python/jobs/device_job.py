"""Init's device branch and the CPU paths of a GPU build, on the stand-in
device or with no CUDA at all.  Usage: device_job.py <case>

  bind         Init binds the local rank's GPU; CPU collectives still work;
               a device all-reduce goes out without agreement rounds (the
               controller orders the collectives)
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


def device_allreduce_without_rounds():
    """An all-reduce of a device buffer, made as the controller makes them
    (one thread, one order): NCCL gets it with no agreement round."""
    qel = ctypes.CDLL(os.path.join(os.path.dirname(os.environ["QEL_OPS_LIB"]), "libqel.so"))
    qel.qel_internal_device_rounds.restype = ctypes.c_long
    cudart = ctypes.CDLL("libcudart.so.12")  # the stand-in
    n = 6
    host = (ctypes.c_float * n)(*[rank + 1.0] * n)
    buf = ctypes.c_void_p()
    check(cudart.cudaSetDevice(local_rank) == 0 and
          cudart.cudaMalloc(ctypes.byref(buf), ctypes.c_size_t(4 * n)) == 0, "cudaMalloc")
    check(qel.qel_memcpy_host_to_device(buf, host, ctypes.c_size_t(4 * n)) == 0 and qel.qel_memsync() == 0, "copy")
    rounds = qel.qel_internal_device_rounds()
    check(qel.qel_allreduce(buf, ctypes.c_int64(n), 0, 0) == 0, "device all-reduce")
    result = (ctypes.c_float * n)()
    ctypes.memmove(result, buf, 4 * n)  # the stand-in's device memory is host memory
    check(list(result) == [size * (size + 1) / 2] * n, f"device all-reduce gave {list(result)}")
    check(qel.qel_internal_device_rounds() == rounds, "agreement rounds for a device all-reduce")
    cudart.cudaFree(buf)


if case == "bind":
    check(init(local_rank)[4] == local_rank, "local_gpuid is not the local rank")
    cpu_collectives()
    device_allreduce_without_rounds()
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
