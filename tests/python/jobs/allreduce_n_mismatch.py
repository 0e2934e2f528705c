"""AllReduceN kernels that do not match across processes.
Usage: allreduce_n_mismatch.py <case>; rank 1 differs from the others.
  order    the tensors in another order (their sizes differ)
  size     one tensor with another element count
  op       "avg" where the others "sum"
  n        one tensor fewer
  skip     rank 1 skips one of three steps, then ends
  stall    rank 1 hands its invocation over 5 s late (the job succeeds)
  abort    rank 1 never hands it over (QEL_STALL_ABORT_SECONDS ends the job)
A mismatch fails the step on every process (printed as "MISMATCH rank r:
<text>"); the next step, whose tensors match, sums them."""
import sys
import time

import numpy as np

from common import check, done, ops, tf

case = sys.argv[1]
outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
rank, size = int(outs[0][0]), int(outs[1][0])
odd = rank == 1

a, b = np.ones(3, np.float32), np.ones(5, np.float32)
tensors = [b, a] if case == "order" and odd else [a, b]
if case == "size" and odd:
    tensors = [np.ones(4, np.float32), b]
if case == "n" and odd:
    tensors = [a]
op = "avg" if case == "op" and odd else "sum"


@tf.function
def step(ts):
    return ops.all_reduce_n(ts, op=op, name="K")


steps = 3 if case == "skip" else 1
for s in range(steps):
    if case == "skip" and odd and s == 1:
        continue
    if case == "stall" and odd:
        time.sleep(5)
    if case == "abort" and odd:
        time.sleep(120)
    try:
        out = step([tf.constant(t) for t in tensors])
    except tf.errors.FailedPreconditionError as e:
        print(f"MISMATCH rank {rank}: " + " ".join(e.message.split()), flush=True)
        out = ops.all_reduce_n([tf.constant(a), tf.constant(b)], op="sum", key="K")
        check(all(np.all(o.numpy() == size) for o in out), "the next step sums")
        break
    # A skipped step pairs silently until the end.
    check(case in ("stall", "skip"), f"step {s} returned {[o.numpy() for o in out]}")
done(case)
