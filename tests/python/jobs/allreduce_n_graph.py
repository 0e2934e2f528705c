"""AllReduceN in tf.function graphs, with dbg on (the test reads the trace):
four kernels in one step, each rank delaying the inputs of a different
kernel; then the graph is dropped and a later kernel with changing input
shapes takes over.  Runs under the fault-injection library, which counts the
collective calls."""
import ctypes
import gc
import os

import numpy as np

from common import check, done, late, ops, tf

faults = ctypes.CDLL(os.environ["QEL_TEST_FAULTS"])
faults.qel_test_allreduce_calls.restype = ctypes.c_long

outs = ops.init(user_gpuid=tf.constant([0]), mode="auto", dbg=True)
rank, size = int(outs[0][0]), int(outs[1][0])
multi = size > 1

# name, op, input shapes: a scalar, an empty input, and a kernel with no
# elements at all.
KERNELS = [
    ("K0", "sum", [(), (5,), (2, 3), (0, 4)]),
    ("K1", "avg", [(7,)]),
    ("K2", "sum", [(3, 3), (2,)]),
    ("K3", "avg", [(0,), (2, 0)]),
]
STEPS = 5


def values(shape, r, step, k, j):
    n = int(np.prod(shape, dtype=np.int64))
    return (np.arange(n, dtype=np.float32).reshape(shape) + 1) * (r + 1) + 10 * j + 100 * k + 1000 * step


def expected(shape, step, k, j, op):
    total = sum(values(shape, r, step, k, j).astype(np.float64) for r in range(size)).astype(np.float32)
    return total / np.float32(size) if op == "avg" else total


def delayed(x, k):
    """x, passed through Python; kernel rank % 3's inputs pause first.  The
    graph is the same on every rank (the registry order comes from it), only
    the readiness order differs."""
    return late(x, k == rank % 3, 0.3)


# Several AllReduceN in one step, not chained by TensorFlow's automatic
# control dependencies: they become ready in a different order on every rank.
@tf.function(experimental_attributes={"_disable_acd": True})
def step_fn(inputs):
    results = []
    for k, (name, op, _) in enumerate(KERNELS):
        xs = [delayed(x, k) for x in inputs[k]]
        results.append(ops.all_reduce_n(xs, op=op, name=name))
    return results


calls = faults.qel_test_allreduce_calls()
for step in range(STEPS):
    feed = [[tf.constant(values(s, rank, step, k, j)) for j, s in enumerate(shapes)]
            for k, (_, _, shapes) in enumerate(KERNELS)]
    results = step_fn(feed)
    for k, (name, op, shapes) in enumerate(KERNELS):
        for j, s in enumerate(shapes):
            got = results[k][j].numpy()
            check(got.shape == s and np.array_equal(got, expected(s, step, k, j, op)),
                  f"step {step} {name} input {j}: {got.ravel()[:8]}, want {expected(s, step, k, j, op).ravel()[:8]}")
# One collective call per kernel with elements and step; none with one process.
made = faults.qel_test_allreduce_calls() - calls
check(made == (3 * STEPS if multi else 0), f"{made} qel_allreduce calls")
done("several kernels")

# Dropping the function destroys its kernels; their registry entries stay,
# empty, and a kernel built later is served after them.
del step_fn
gc.collect()


@tf.function(input_signature=[tf.TensorSpec([None], tf.float32)] * 2)
def later(a, b):
    return ops.all_reduce_n([a, b], op="sum", name="K4")


calls = faults.qel_test_allreduce_calls()
LAYOUTS = [(3, 2), (5, 0), (1, 1), (6, 4)]
for step, (n, m) in enumerate(LAYOUTS):
    a, b = later(tf.constant(values((n,), rank, step, 4, 0)), tf.constant(values((m,), rank, step, 4, 1)))
    check(np.array_equal(a.numpy(), expected((n,), step, 4, 0, "sum")), f"K4 step {step} a: {a.numpy()}")
    check(np.array_equal(b.numpy(), expected((m,), step, 4, 1, "sum")), f"K4 step {step} b: {b.numpy()}")
made = faults.qel_test_allreduce_calls() - calls
check(made == (len(LAYOUTS) if multi else 0), f"{made} qel_allreduce calls for K4")
done("later kernel")
