"""The package beside an application that owns MPI (mpi4py, imported first:
it initialises MPI at import and finalises it when the interpreter ends).
Usage: owned_mpi_job.py <case> [<dir>]
  owned  every process: init(), collectives, the CPU a process uses while it
         waits for a late one, failed output allocations (LD_PRELOAD of the
         fault-injection library), refused TF2 variables in the async pair;
         then the script ends and MPI is finalised by mpi4py
  comm   init(comm=...) on the halves of COMM_WORLD (ranks by parity)
  raw    the raw ops, initialised on mpi4py's COMM_WORLD; no package, so no
         Python atexit handler: the teardown runs inside mpi4py's
         MPI_Finalize
  raise  rank 1 registers an atexit handler, writes <dir>/log.<rank>
         (buffered) and raises; rank 0 waits in barrier() meanwhile
"""
import atexit
import ctypes
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
from mpi4py import MPI  # noqa: E402  (first: the application owns MPI)
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from common import check, done  # noqa: E402

case = sys.argv[1]
world = MPI.COMM_WORLD


def cpu_seconds():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


if case == "raw":
    ops = tf.load_op_library(os.environ["QEL_OPS_LIB"])
    outs = ops.init(user_gpuid=tf.constant([0]), mode="auto", comm=world.py2f())
    check((int(outs[0][0]), int(outs[1][0])) == (world.rank, world.size), f"Init gives {outs[:2]}")
    got = ops.all_reduce(tf.ones([3]), name="raw_sum").numpy()
    check(np.array_equal(got, np.full(3, world.size, np.float32)), f"raw AllReduce {got}")
    done("raw ops")
    sys.exit(0)

import qel_tensorflow as qel  # noqa: E402

if case == "comm":
    half = world.Split(world.rank % 2, world.rank)
    info = qel.init(comm=half)
    check((info.rank, info.size) == (half.rank, half.size), f"{info} in a half of {half.size}")
    check(info.local_size == half.size, f"{info}: every process of the half is on this node")
    total = float(qel.allreduce(tf.constant(float(world.rank)), op=qel.Sum, name="half_sum"))
    check(total == sum(r for r in range(world.size) if r % 2 == world.rank % 2), f"sum {total}")
    root = qel.broadcast(tf.constant(world.rank), root_rank=half.size - 1, name="half_bcast")
    check(int(root) == max(r for r in range(world.size) if r % 2 == world.rank % 2), f"root {root}")
    # The application's own communicators stay its own.
    check(world.allreduce(1) == world.size, "COMM_WORLD after init")
    done("init on a communicator")
    sys.exit(0)

if case == "raise":
    info = qel.init()
    qel.barrier(name="first")
    if info.rank == 1:
        atexit.register(lambda: print(f"ATEXIT rank {info.rank}", flush=True))
        log = open(os.path.join(sys.argv[2], f"log.{info.rank}"), "w")
        log.write("the tail of the log\n")  # buffered: written out at exit
        print(f"FAULT {time.time():.3f} rank 1", flush=True)
        raise RuntimeError("owned_mpi_job: rank 1 raises")
    qel.barrier(name="never")
    print(f"NOT ENDED rank {info.rank}", flush=True)
    sys.exit(0)

check(case == "owned", f"unknown case {case}")
info = qel.init()
check((info.rank, info.size) == (world.rank, world.size), f"{info}")
rank, size = info.rank, info.size
total = float(qel.allreduce(tf.constant(float(rank + 1)), op=qel.Sum, name="sum"))
check(total == size * (size + 1) / 2, f"sum {total}")
done("collectives")

# A process waiting for a late one sleeps: CPU seconds per second of
# waiting, in each kind of wait (a spinning wait takes about one).
LATE = 2.0
waits = {"barrier": lambda: qel.barrier(name="late_barrier"),
         "broadcast": lambda: qel.broadcast(tf.ones([4]), 0, name="late_bcast"),
         "allreduce": lambda: qel.allreduce(tf.ones([4]), name="late_sum")}
for what, fn in waits.items():
    world.Barrier()
    if rank == size - 1:
        time.sleep(LATE)
    start, cpu = time.monotonic(), cpu_seconds()
    fn()
    wall, used = time.monotonic() - start, cpu_seconds() - cpu
    if rank == 0:
        print(f"WAIT {what} {used / wall:.4f} cpu/s over {wall:.2f} s", flush=True)
        check(wall > LATE / 2 and used / wall < 0.25, f"{what}: {used:.3f} CPU s in {wall:.2f} s")
done("waiting")

# A failed output allocation on the last rank: that op fails there, but the
# process still takes part in the exchange; the others get the right result
# and the next collective pairs as before.
faults = ctypes.CDLL(os.environ["QEL_TEST_FAULTS"])
faults.qel_test_fail_alloc.argtypes = [ctypes.c_size_t]
N = 1 << 20  # 4 MiB outputs
cases = [
    ("allreduce", lambda x: qel.ops().all_reduce(x, key="alloc_sum"), size),
    ("broadcast", lambda x: qel.ops().bcast(x, root=0, key="alloc_bcast"), 1),
]
for what, op, want in cases:
    failing = rank == size - 1
    x = tf.ones([N])
    held = tf.identity(x)  # the input is held elsewhere: the output needs memory of its own
    op(x)  # whatever a first call allocates besides the output, before the fault is armed
    if failing:
        faults.qel_test_fail_alloc(N * 4)
    try:
        got = op(x).numpy()
        check(not failing, f"{what}: the failed output allocation went unreported")
        check(np.all(got == want), f"{what}: {got[:4]}")
    except tf.errors.ResourceExhaustedError:
        check(failing, f"{what}: failed on a process whose allocation did not fail")
    faults.qel_test_fail_alloc(0)
    check(np.all(held.numpy() == 1), f"{what}: the input changed")
    after = float(qel.allreduce(tf.constant(1.0), op=qel.Sum, name=f"after_{what}"))
    check(after == size, f"{what}: the next collective gives {after}")
done("failed allocations")

# TF2 variables cannot take the async pair's results: refused, clearly.
for v in (tf.Variable(tf.ones([3])), __import__("keras").Variable(np.ones(3, np.float32))):
    try:
        qel.allreduce_async(qel.wait(0), [v])
        check(False, f"allreduce_async took {type(v).__name__}")
    except TypeError as e:
        check("resource variable" in str(e) and "allreduce()" in str(e), str(e))
done("async refuses TF2 variables")
