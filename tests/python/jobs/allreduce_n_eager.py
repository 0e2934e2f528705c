"""AllReduceN in eager mode, where a process can use one kernel only (op
"avg", N=3), under the fault-injection library.  Every step's values depend
on the rank, the step and the input, so a wrong pairing shows."""
import ctypes
import os

import numpy as np

from common import check, done, ops, tf

faults = ctypes.CDLL(os.environ["QEL_TEST_FAULTS"])
faults.qel_test_allreduce_calls.restype = ctypes.c_long
faults.qel_test_fail_alloc.argtypes = [ctypes.c_size_t]

outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
rank, size = int(outs[0][0]), int(outs[1][0])
multi = size > 1


def values(shape, r, step, k):
    n = int(np.prod(shape, dtype=np.int64))
    return (np.arange(n, dtype=np.float32).reshape(shape) + 1) * (r + 1) + 100 * k + 1000 * step


def expected(shape, step, k):
    # Small integers sum exactly in float; the average is that sum divided in float.
    total = sum(values(shape, r, step, k).astype(np.float64) for r in range(size))
    return total.astype(np.float32) / np.float32(size)


def inputs(shapes, step):
    return [tf.constant(values(s, rank, step, k)) for k, s in enumerate(shapes)]


def check_outputs(outs, shapes, step, what):
    check(len(outs) == len(shapes), f"{what}: {len(outs)} outputs")
    for k, (o, s) in enumerate(zip(outs, shapes)):
        check(tuple(o.shape) == s, f"{what}: output {k} has shape {o.shape}, not {s}")
        check(np.array_equal(o.numpy(), expected(s, step, k)),
              f"{what}: output {k} = {o.numpy().ravel()[:8]}, want {expected(s, step, k).ravel()[:8]}")


def reduce_step(shapes, step, what):
    check_outputs(ops.all_reduce_n(inputs(shapes, step), op="avg"), shapes, step, what)


calls = faults.qel_test_allreduce_calls()

# Layouts change between steps: planned again, the buffer grown when needed.
FIRST = [(), (5,), (2, 3)]
plan = [("first layout", FIRST), ("same layout", FIRST), ("same layout again", FIRST),
        ("grown", [(4,), (0,), (3, 3)]), ("shrunk", [(1,), (2,), ()]), ("first again", FIRST)]
for step, (what, shapes) in enumerate(plan):
    reduce_step(shapes, step, what)
# Inputs totalling no elements: outputs of their shapes, no collective call.
reduce_step([(0,), (0,), (0, 3)], 50, "no elements")
# One collective call per step with elements; none at all with one process.
made = faults.qel_test_allreduce_calls() - calls
check(made == (len(plan) if multi else 0), f"{made} qel_allreduce calls")
done("values")

# A failing qel_allreduce fails the op with an error naming the kernel; with
# one process no call is made and the step succeeds.
faults.qel_test_fail_allreduce(1)
try:
    check_outputs(ops.all_reduce_n(inputs(FIRST, 60), op="avg"), FIRST, 60, "armed failure")
    check(not multi, "a failed qel_allreduce reported success")
except tf.errors.InternalError as e:
    check(multi, f"unexpected failure: {e}")
    check("AllReduceN name=AllReduceN: qel_comm_allreduce failed: an MPI call failed (status 4)" in str(e),
          f"message: {e}")
faults.qel_test_fail_allreduce(0)
reduce_step(FIRST, 61, "after a failed reduction")
done("failed reduction")

# An output that cannot be allocated on the last rank: the op fails there with
# the allocation's status, that rank still contributes to the step's reduction
# (the others' sums include it), and the next step pairs up as usual.
BIG = [(1 << 20,), (), (3,)]
reduce_step(BIG, 70, "big layout")  # builds the buffer, before any failure is armed
calls = faults.qel_test_allreduce_calls()
xs = inputs(BIG, 71)
failing = rank == size - 1
if failing:
    faults.qel_test_fail_alloc(4 << 20)  # the first output
try:
    check_outputs(ops.all_reduce_n(xs, op="avg"), BIG, 71, "with a failed output elsewhere")
    check(not failing, "the failed output allocation went unreported")
except tf.errors.ResourceExhaustedError as e:
    check(failing, f"unexpected failure: {e}")
faults.qel_test_fail_alloc(0)
made = faults.qel_test_allreduce_calls() - calls
check(made == (1 if multi else 0), f"{made} qel_allreduce calls in the failed step")
reduce_step(BIG, 72, "after a failed output")
done("failed output")
