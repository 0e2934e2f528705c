"""AllReduceN check mode in a tf.function step of four kernels: check 0.0
and 1e-5 (no check), 0.5 with op "sum" and 1e-4 with op "avg" (checked:
the reference of an average is the sum divided by the process count).
Usage: check_graph.py dbg|nodbg
Runs under the fault-injection library, which counts the collective calls.

For each checked reduction, prints the summary line's expected max_err as
"EXPECT <rank> <name> <max_err>", worked out here from the outputs and the sums."""
import ctypes
import os
import sys

import numpy as np

from common import check, done, ops, tf

faults = ctypes.CDLL(os.environ["QEL_TEST_FAULTS"])
faults.qel_test_allreduce_calls.restype = ctypes.c_long

outs = ops.init(user_gpuid=tf.constant([0]), mode="auto", dbg=sys.argv[1] == "dbg")
rank, size = int(outs[0][0]), int(outs[1][0])

KERNELS = [("K0", "sum", 0.0), ("K1", "sum", 1e-5), ("K2", "sum", 0.5), ("K3", "avg", 1e-4)]
SHAPES = [(3,), (2, 2)]
STEPS = 3


def values(shape, r, step, k, j):
    n = int(np.prod(shape, dtype=np.int64))
    return (np.arange(n, dtype=np.float32).reshape(shape) + 1) * (r + 1) + 10 * j + 100 * k + 1000 * step


def total(shape, step, k, j):
    """The element-wise sum over all ranks (exact: small integers)."""
    return sum(values(shape, r, step, k, j).astype(np.float64) for r in range(size)).astype(np.float32)


def max_err(results, sums):
    """The largest |(a - b) / b|, the difference in float, the division in double."""
    a = np.concatenate([x.ravel() for x in results])
    b = np.concatenate([x.ravel() for x in sums])
    return np.max(np.abs((a - b).astype(np.float64) / b.astype(np.float64)))


@tf.function(experimental_attributes={"_disable_acd": True})
def step_fn(inputs):
    return [ops.all_reduce_n(inputs[k], op=op, check=c, name=name)
            for k, (name, op, c) in enumerate(KERNELS)]


calls = faults.qel_test_allreduce_calls()
for step in range(STEPS):
    feed = [[tf.constant(values(s, rank, step, k, j)) for j, s in enumerate(SHAPES)]
            for k in range(len(KERNELS))]
    results = step_fn(feed)
    for k, (name, op, c) in enumerate(KERNELS):
        got = [r.numpy() for r in results[k]]
        sums = [total(s, step, k, j) for j, s in enumerate(SHAPES)]
        want = [x / np.float32(size) for x in sums] if op == "avg" else sums
        for j in range(len(SHAPES)):
            check(np.array_equal(got[j], want[j]),
                  f"step {step} {name} output {j}: {got[j].ravel()}, want {want[j].ravel()}")
        if c > 1e-5 and size > 1:
            print(f"EXPECT {rank} {name} {max_err(got, want):.9e}", flush=True)
# One library reduction per kernel and step, checked or not; none at all with
# one process.
made = faults.qel_test_allreduce_calls() - calls
check(made == (len(KERNELS) * STEPS if size > 1 else 0), f"{made} qel_allreduce calls")
done("check graph")
