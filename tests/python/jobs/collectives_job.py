"""Every collective for every type it takes, exact across the processes of
the job: allreduce (sum, average, min, max, product), allgather (sizes that
differ by process), broadcast from every root, alltoall (uneven splits),
reducescatter (rows that do not divide), their grouped forms, eager and in a
tf.function; mismatches give the named error on every process; the
gradients of allgather, alltoall and reducescatter match numerical ones."""
import numpy as np

from common import check, done, tf

import qel_tensorflow as hvd  # noqa: E402

hvd.init()
r, n = hvd.rank(), hvd.size()
TYPES = [tf.float32, tf.float16, tf.bfloat16, tf.float64, tf.int8, tf.uint8, tf.int16, tf.uint16,
         tf.int32, tf.uint32, tf.int64, tf.uint64, tf.complex64, tf.complex128, tf.bool]


def value(dtype, k, shape):
    """Process k's input: small whole numbers, exact in every type and in any
    order of summation."""
    base = (np.arange(int(np.prod(shape))).reshape(shape) % 5 + k + 1).astype(np.float64)
    if dtype == tf.bool:
        return (base + k) % 2 == 0
    if dtype.is_complex:
        return (base + 1j * (base - k)).astype(dtype.as_numpy_dtype)
    return base.astype(dtype.as_numpy_dtype)


def same(got, want, what):
    got = np.asarray(got)
    check(got.dtype == np.asarray(want).dtype and got.shape == np.shape(want) and
          np.array_equal(got, want), f"{what}: {got!r} != {want!r}")


def reference(dtype, op, shape):
    xs = [value(dtype, k, shape) for k in range(n)]
    if op == hvd.Sum:
        return np.logical_or.reduce(xs) if dtype == tf.bool else np.sum(xs, axis=0).astype(xs[0].dtype)
    if op == hvd.Average:
        total = np.sum(xs, axis=0)
        if dtype.is_integer:
            return (total // n).astype(xs[0].dtype)
        return (total / n).astype(xs[0].dtype)
    if op == hvd.Min:
        return np.logical_and.reduce(xs) if dtype == tf.bool else np.min(xs, axis=0)
    if op == hvd.Max:
        return np.logical_or.reduce(xs) if dtype == tf.bool else np.max(xs, axis=0)
    return np.logical_and.reduce(xs) if dtype == tf.bool else np.prod(xs, axis=0).astype(xs[0].dtype)


def every_collective(dtype):
    """Every collective of one dtype, keyed by what it checks: run eagerly, or
    traced once into one tf.function (the collectives pair by name in
    whatever order the function runs them)."""
    ops = [hvd.Sum, hvd.Min, hvd.Max, hvd.Product]
    if dtype != tf.bool:
        ops.append(hvd.Average)
    if dtype.is_complex:
        ops = [hvd.Sum, hvd.Product, hvd.Average]
    got = {}
    for op in ops:
        x = tf.constant(value(dtype, r, [2, 3]))
        got[f"allreduce {op.name}"] = hvd.allreduce(x, op=op, name=f"ar.{dtype.name}.{op.name}")
    # Allgather: process k gives k + 1 rows.
    x = tf.constant(value(dtype, r, [r + 1, 2]))
    got["allgather"] = hvd.allgather(x, name=f"ag.{dtype.name}")
    # Broadcast from every root.
    for root in range(n):
        got[f"broadcast {root}"] = hvd.broadcast(tf.constant(value(dtype, r, [3])), root,
                                                 name=f"bc.{dtype.name}.{root}")
    # Alltoall: process k sends j + k rows to process j.
    splits = [j + r for j in range(n)]
    x = tf.constant(value(dtype, r, [sum(splits), 2]))
    got["alltoall"], got["received splits"] = hvd.alltoall(x, splits=splits, name=f"a2a.{dtype.name}")
    # Reducescatter of 2n + 1 rows: the first process gets one more.
    if dtype != tf.bool:
        x = tf.constant(value(dtype, r, [2 * n + 1, 2]))
        got["reducescatter"] = hvd.reducescatter(x, op=hvd.Sum, name=f"rs.{dtype.name}")
    return got


def expected(dtype):
    want = {}
    for op in (hvd.Sum, hvd.Min, hvd.Max, hvd.Product, hvd.Average):
        want[f"allreduce {op.name}"] = reference(dtype, op, [2, 3])
    want["allgather"] = np.concatenate([value(dtype, k, [k + 1, 2]) for k in range(n)])
    for root in range(n):
        want[f"broadcast {root}"] = value(dtype, root, [3])
    rows = []
    for k in range(n):
        sent = value(dtype, k, [sum(j + k for j in range(n)), 2])
        start = sum(j + k for j in range(r))
        rows.append(sent[start:start + r + k])
    want["alltoall"] = np.concatenate(rows)
    want["received splits"] = np.array([r + k for k in range(n)], np.int64)
    if dtype != tf.bool:
        start = 2 * r + min(r, 1)
        want["reducescatter"] = reference(dtype, hvd.Sum, [2 * n + 1, 2])[start:start + 2 + (r == 0)]
    return want


for mode in ("eager", "function"):
    for dtype in TYPES:
        fn = (lambda d=dtype: every_collective(d)) if mode == "eager" else tf.function(
            lambda d=dtype: every_collective(d))
        got, want = fn(), expected(dtype)
        for what, value_got in got.items():
            same(value_got.numpy(), want[what], f"{mode} {what} {dtype.name}")
done("every type")

# Grouped forms: one op per dtype, results in order.
xs = [tf.constant(value(tf.float32, r, [r + 1, 2])), tf.constant(value(tf.int64, r, [1])),
      tf.constant(value(tf.float32, r, [2]))]
got = tf.function(lambda: hvd.grouped_allgather(xs, name="gag"))()
for i, (g, shape) in enumerate(zip(got, [lambda k: [k + 1, 2], lambda k: [1], lambda k: [2]])):
    same(g.numpy(), np.concatenate([value(xs[i].dtype, k, shape(k)) for k in range(n)]), f"grouped allgather {i}")
ys = [tf.constant(value(tf.float64, r, [n, 3])), tf.constant(value(tf.float64, r, [2 * n]))]
got = hvd.grouped_reducescatter(ys, op=hvd.Average, name="grs")
for i, y in enumerate(ys):
    want = reference(tf.float64, hvd.Average, y.shape.as_list())
    rows = y.shape[0] // n
    same(got[i].numpy(), want[r * rows:(r + 1) * rows], f"grouped reducescatter {i}")
got = hvd.grouped_allreduce([tf.constant(value(tf.int32, r, [2])), tf.constant(value(tf.float16, r, [2]))],
                            op=hvd.Max, name="gar")
same(got[0].numpy(), reference(tf.int32, hvd.Max, [2]), "grouped allreduce int32")
same(got[1].numpy(), reference(tf.float16, hvd.Max, [2]), "grouped allreduce float16")
done("grouped")

# Scale factors, integers too (scaled in float64, truncated).
got = hvd.allreduce(tf.constant([10, 7], tf.int32), op=hvd.Sum, prescale_factor=0.5, postscale_factor=3.0,
                    name="scaled")
same(got.numpy(), np.array([15 * n, 9 * n], np.int32), "integer sum with scale factors")
done("scale factors")

# Mismatches: the named error on every process, nothing moved.
if n > 1:
    for what, fn in [
        ("allgather dtype", lambda: hvd.allgather(tf.ones([2], tf.int32 if r == 0 else tf.float32), name="m1")),
        ("allgather shape", lambda: hvd.allgather(tf.ones([2, 2 + (r == 1)]), name="m2")),
        ("broadcast root", lambda: hvd.broadcast(tf.ones([2]), root_rank=min(r, 1), name="m3")),
        ("reducescatter op", lambda: hvd.reducescatter(tf.ones([4]), op=hvd.Sum if r else hvd.Max, name="m4")),
        ("alltoall splits", lambda: hvd.alltoall(tf.ones([n]), splits=[1] * n if r else [2] * n, name="m5")),
    ]:
        try:
            fn()
            check(False, f"{what}: no error")
        except (tf.errors.FailedPreconditionError, tf.errors.InvalidArgumentError) as e:
            text = " ".join(e.message.split())
            ok = "differs between processes" in text or (r == 0 and what == "alltoall splits")
            check(ok, f"{what}: {text[:400]}")
    same(hvd.allreduce(tf.ones([1]), op=hvd.Sum, name="after").numpy(), np.array([n], np.float32), "after")
done("mismatches")

# Gradients against numerical ones (float64, central differences).  The
# job's loss is the sum of every process's loss; each process nudges one of
# its elements at a time, in turn, and the job adds up the losses.  The
# gradients of allgather average the processes' gradients (1/n of this sum)
# and those of a reduce-scatter sum are n times the gathered gradients (n
# times it): the adjoint pair of the common API.
x0 = value(tf.float64, r, [n + r, 2]) / 7.0
w = tf.constant(value(tf.float64, r + 3, [sum(n + k for k in range(n)), 2]) / 5.0)


def loss_of(fn, x):
    y = fn(x)
    return tf.reduce_sum(y * w[:tf.shape(y)[0]] ** 2)


cases = [
    ("allgather", lambda x: hvd.allgather(x, name="g.ag"), 1 / n),
    ("reducescatter", lambda x: hvd.reducescatter(x[:2], op=hvd.Sum, name="g.rs"), n),
    ("alltoall", lambda x: hvd.alltoall(x[:n], splits=[1] * n, name="g.a2a")[0], 1),
]
for what, fn, factor in cases:
    x = tf.Variable(x0)
    with tf.GradientTape() as tape:
        loss = loss_of(fn, x)
    analytic = tape.gradient(loss, x).numpy()
    numeric = np.zeros(x0.size)
    for owner in range(n):
        for j in range((n + owner) * 2):
            losses = []
            for eps in (1e-4, -1e-4):
                y = x0.reshape(-1).copy()
                if owner == r:
                    y[j] += eps
                local = loss_of(fn, tf.constant(y.reshape(x0.shape)))
                losses.append(float(hvd.allreduce(local, op=hvd.Sum, name=f"g.total.{what}")))
            if owner == r:
                numeric[j] = (losses[0] - losses[1]) / 2e-4
    check(np.allclose(analytic.reshape(-1), factor * numeric, rtol=1e-5, atol=1e-6),
          f"{what} gradient {analytic.reshape(-1)} != {numeric}")
done("gradients")
