"""AllReduceN in ordinary TensorFlow 2 programs, with exact values: three in
one plain tf.function (one fed by another's output), a second function run
every third step, a function retraced by a Python bool, and several eager
kernels.  Every value depends on the rank, the step and the tensor, so a
wrong pairing shows."""
import numpy as np

from common import check, done, ops, tf

outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
rank, size = int(outs[0][0]), int(outs[1][0])


def val(shape, tag, step, r=None):
    r = rank if r is None else r
    n = int(np.prod(shape, dtype=np.int64))
    return (np.arange(n, dtype=np.float32).reshape(shape) + 1) * (r + 1) + 100 * tag + 1000 * step


def total(shape, tag, step):
    return sum(val(shape, tag, step, r).astype(np.float64) for r in range(size)).astype(np.float32)


def same(got, want, what):
    got = np.asarray(got)
    check(got.shape == want.shape and np.array_equal(got, want),
          f"{what}: {got.ravel()[:6]}, want {want.ravel()[:6]}")


@tf.function
def three(a, b, c):
    x = ops.all_reduce_n([a, b], op="sum")
    y = ops.all_reduce_n([x[0] + a], op="avg")
    z = ops.all_reduce_n([c], op="sum")
    return x, y, z


@tf.function
def train(g):
    return ops.all_reduce_n([g], op="avg")


@tf.function
def metric(m, n):
    return ops.all_reduce_n([m, n], op="sum")


@tf.function
def retraced(g, first):
    if first:  # a Python bool: two traces, two kernels
        g = g * 2
    return ops.all_reduce_n([g], op="sum")


SA, SB, SC = (3,), (2, 2), (5,)
for step in range(6):
    x, y, z = three(val(SA, 1, step), val(SB, 2, step), val(SC, 3, step))
    same(x[0], total(SA, 1, step), f"three x0 step {step}")
    same(x[1], total(SB, 2, step), f"three x1 step {step}")
    same(y[0], (total(SA, 1, step) * size + total(SA, 1, step)) / np.float32(size),
         f"three y step {step}")
    same(z[0], total(SC, 3, step), f"three z step {step}")

    same(train(val((4,), 4, step))[0], total((4,), 4, step) / np.float32(size), f"train step {step}")
    if step % 3 == 2:
        m = metric(val((), 5, step), val((2,), 6, step))
        same(m[0], total((), 5, step), f"metric step {step}")
        same(m[1], total((2,), 6, step), f"metric step {step}")

    r = retraced(val((3,), 7, step), step == 0)
    same(r[0], total((3,), 7, step) * (2 if step == 0 else 1), f"retraced step {step}")
done("functions")

# Eager: each op call waits for its result; kernels differ by op and N.
for step in range(4):
    a = ops.all_reduce_n([val((2,), 8, step)], op="sum")
    b = ops.all_reduce_n([val((3,), 9, step), val((), 10, step)], op="avg")
    c = ops.all_reduce_n([val((1,), 11, step)], op="avg")
    same(a[0], total((2,), 8, step), f"eager a step {step}")
    same(b[0], total((3,), 9, step) / np.float32(size), f"eager b0 step {step}")
    same(b[1], total((), 10, step) / np.float32(size), f"eager b1 step {step}")
    same(c[0], total((1,), 11, step) / np.float32(size), f"eager c step {step}")
done("eager")
