"""One fault on a 2-process job.  Usage: fault_job.py <case> <api> <dir>

api "package" trains a small model with the package (AllReduceN in a
tf.function step); api "raw" sums a tensor with the raw AllReduce op in every
step.  Rank 1 commits the fault after three steps and prints "FAULT <time>"
just before; rank 0 keeps stepping (at most 60 s) and is expected to be ended
by the job.  Cases:
  raise, abort, sigkill, sigterm, exit0, exit1, end   rank 1 leaves that way
                      (abort: os.abort(), a crash; before it raises, it
                      registers an atexit handler and writes <dir>/log.1
                      through a buffered file)
  caught              rank 1 leaves (sys.exit(0)); rank 0 catches the error
                      of its waiting step and goes on sleeping
  checkpoint          every rank steps three times; rank 1 ends; rank 0 then
                      writes <dir>/checkpoint after 3 s without a collective
  allreduce_count     AllReduce with 10 elements on rank 0, 12 on rank 1
  bcast_count         Bcast with 10 elements on rank 0, 12 on rank 1
  bcast_dtype         Bcast of int32 on rank 0, float32 on rank 1
  bcast_variables     broadcast_variables over models of different widths
  allreduce_n_layout  AllReduceN of tensors of 3 and 5 elements on rank 0, in
                      the other order on rank 1
"""
import atexit
import os
import signal
import sys
import time

import linebuf  # noqa: F401  (one write per printed line)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

case, api = sys.argv[1], sys.argv[2]

if api == "package":
    import qel_tensorflow as qel  # noqa: E402
    rank = qel.init().rank
    ops = qel.ops()
    model = tf.keras.Sequential([tf.keras.Input((8,)), tf.keras.layers.Dense(4)])
    optimizer = tf.keras.optimizers.SGD(0.01)
    qel.broadcast_variables(model.variables)
    x = tf.random.stateless_normal([16, 8], seed=[rank, 1])

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(model(x) ** 2)
        grads = qel.DistributedGradientTape(tape).gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))
        return loss
else:
    ops = tf.load_op_library(os.environ["QEL_OPS_LIB"])
    rank = int(ops.init(user_gpuid=tf.constant([0]), mode="auto")[0][0])

    def step():
        return ops.all_reduce(tf.ones([4]), name="step_sum")


def fault(what):
    print(f"FAULT {time.time():.3f} rank {rank}: {what}", flush=True)


if case == "bcast_variables":
    other = tf.keras.Sequential([tf.keras.Input((8,)), tf.keras.layers.Dense(4 + rank)])
    qel.broadcast_variables(other.variables)
    print(f"NOT REFUSED rank {rank}", flush=True)
    sys.exit(0)

if case == "allreduce_n_layout":
    sizes = [3, 5] if rank == 0 else [5, 3]
    out = tf.function(lambda: ops.all_reduce_n([tf.ones([n]) for n in sizes], op="sum",
                                                name="mismatched_n"))()
    print(f"NOT REFUSED rank {rank}: {[o.numpy() for o in out]}", flush=True)
    sys.exit(0)

if case in ("allreduce_count", "bcast_count", "bcast_dtype"):
    n = 10 if rank == 0 or case == "bcast_dtype" else 12
    try:
        if case == "allreduce_count":
            out = ops.all_reduce(tf.ones([n]), name="mismatched_sum")
        elif case == "bcast_count":
            out = ops.bcast(tf.ones([n]), name="mismatched_bcast")
        else:
            out = ops.bcast(tf.ones([n], tf.int32 if rank == 0 else tf.float32),
                            name="mismatched_bcast")
    except tf.errors.FailedPreconditionError as e:
        # Every process is refused; each says so before any of them ends
        # (mpirun ends the others as soon as one exits non-zero).
        print(f"REFUSED rank {rank}: {type(e).__name__}: {e}", flush=True)
        time.sleep(1)
        sys.exit(1)
    print(f"NOT REFUSED rank {rank}: {out.numpy()}", flush=True)
    sys.exit(0)

for i in range(3):
    step()
if case == "checkpoint":
    if rank == 0:
        time.sleep(3)
        with open(os.path.join(sys.argv[3], "checkpoint"), "w") as f:
            f.write("weights\n")
        print("SAVED rank 0", flush=True)
    sys.exit(0)

deadline = time.time() + 60
while rank == 0 and time.time() < deadline:
    if case != "caught":
        step()
        continue
    try:
        step()
    except tf.errors.InternalError as e:
        print(f"CAUGHT rank 0: {type(e).__name__}: {e}", flush=True)
        time.sleep(60)
if rank == 0:
    print("NOT ENDED rank 0", flush=True)
    sys.exit(0)

fault(case)
if case == "raise":
    atexit.register(lambda: print(f"ATEXIT rank {rank}", flush=True))
    log = open(os.path.join(sys.argv[3], f"log.{rank}"), "w")
    log.write("the tail of the log\n")  # buffered: written out at exit
    raise RuntimeError("fault_job: rank 1 raises")
if case == "abort":
    os.abort()
if case == "sigkill":
    os.kill(os.getpid(), signal.SIGKILL)
if case == "sigterm":
    os.kill(os.getpid(), signal.SIGTERM)
if case in ("exit0", "caught"):
    sys.exit(0)
if case == "exit1":
    sys.exit(1)
# "end": the script simply ends.
