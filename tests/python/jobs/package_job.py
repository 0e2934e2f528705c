"""The Python package's errors and conversions.  Usage: package_job.py <case>"""
import gc
import os
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

import qel_tensorflow as qel  # noqa: E402
from common import check, done, raises  # noqa: E402

case = sys.argv[1]


if case == "errors":
    # Before init(): a Python error naming what to do, not a process-ending check.
    raises(RuntimeError, lambda: qel.allreduce(tf.ones([2])), "init()")
    raises(RuntimeError, lambda: qel.broadcast(tf.ones([2])), "init()")
    raises(RuntimeError, lambda: qel.rank(), "init()")
    info = qel.init()
    check(qel.init() is info, "init twice returns the first result")
    check((info.rank, info.size) == (int(os.environ["OMPI_COMM_WORLD_RANK"]),
                                     int(os.environ["OMPI_COMM_WORLD_SIZE"])), f"{info}")
    check(info.gpu == -1 and qel.local_size() == info.local_size, f"{info}")
    r, n = info.rank, info.size
    done("init")

    raises(TypeError, lambda: qel.allreduce(tf.constant(["a"])), "string")
    raises(ValueError, lambda: qel.broadcast(tf.ones([1]), root_rank=n), "root_rank")
    raises(ValueError, lambda: qel.allreduce_n([tf.ones([1])], op="median"), "Sum", "Average")
    raises(TypeError, lambda: qel.allreduce(tf.ones([1], tf.int32), op=qel.Adasum), "Adasum", "int32")
    raises(ValueError, lambda: qel.allreduce(tf.ones([1]), process_set=qel.ProcessSet([0, n])),
           "not registered")
    check(qel.allreduce(tf.ones([1]), process_set=qel.global_process_set).numpy()[0] == 1.0,
          "the process set of every rank")
    raises(ValueError, lambda: qel.allreduce(tf.ones([1]), average=True, op=qel.Sum), "not both")
    done("type errors")

    # Synchronous helpers.
    x = tf.constant([1.0, 2.0]) * (r + 1)
    total = n * (n + 1) / 2
    check(np.array_equal(qel.allreduce(x, average=False).numpy(), [total, 2 * total]),
          "allreduce sum")
    check(np.allclose(qel.allreduce(tf.cast(x, tf.float16)).numpy(),
                      [total / n, 2 * total / n]), "allreduce avg half")
    check(qel.broadcast(tf.constant(["rank%d" % r])).numpy()[0] == b"rank0", "broadcast string")
    check(qel.broadcast(tf.constant(["rank%d" % r]), root_rank=n - 1).numpy()[0] ==
          b"rank%d" % (n - 1), "broadcast string from the last rank")
    v = tf.Variable(tf.fill([3], float(r)))
    qel.broadcast_variables([v])
    check(np.array_equal(v.numpy(), [0, 0, 0]), "broadcast_variables")
    eager = qel.allreduce_n([x, tf.cast(x, tf.float16)], op="avg")
    check(np.allclose(eager[0].numpy(), [total / n, 2 * total / n]) and eager[1].dtype == tf.float16,
          "eager allreduce_n")
    done("sync helpers")

    # Gradients: IndexedSlices are gathered (or made dense with sparse_as_dense)
    # and averaged; None is refused.
    emb = tf.Variable(tf.zeros([4, 2]))
    other = tf.Variable(1.0)
    want = np.zeros([4, 2], np.float32)
    for k in range(n):
        want[k % 4] += (k + 1) / n

    for dense in (False, True):
        @tf.function
        def grads_of_gather():
            with tf.GradientTape() as tape:
                loss = tf.reduce_sum(tf.gather(emb, [r % 4]) + 1.0) * float(r + 1)
            tape = qel.DistributedGradientTape(tape, sparse_as_dense=dense)  # noqa: B023
            return tape.gradient(loss, [emb])

        for _ in range(2):  # the fused op runs in every step
            g = grads_of_gather()[0]
            check(isinstance(g, tf.IndexedSlices) != dense, f"sparse_as_dense={dense}: {g}")
            g = tf.convert_to_tensor(g).numpy()
            check(np.allclose(g, want), f"gather gradient {g} != {want}")
    done("indexed slices")

    def none_grad():
        with tf.GradientTape() as tape:
            loss = emb[0, 0] * 2.0
        return qel.DistributedGradientTape(tape).gradient(loss, [emb, other])

    # No process has a gradient for `other`: it stays None, with a warning.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = none_grad()
    check(g[1] is None and g[0] is not None, f"none gradient {g}")
    check(any(other.name in str(w.message) for w in caught), "none gradient warning")
    done("none gradient")

    # Gradient buckets: from the last gradient to the first, closed before the
    # limit would be passed; a larger or unknown-sized one alone; 0 is one.
    from qel_tensorflow.gradients import bucket_limit, buckets  # noqa: E402
    for sizes, limit, want in [
        ([4, 4, 4, 4], 8, [[3, 2], [1, 0]]),
        ([4, 4, 4], 12, [[2, 1, 0]]),
        ([4, 4, 4], 11, [[2, 1], [0]]),
        ([2, 20, 2, 2], 8, [[3, 2], [1], [0]]),
        ([20, 2], 8, [[1], [0]]),
        ([2, None, 2], 1 << 40, [[2], [1], [0]]),
        ([2, 4, 2], 0, [[0, 1, 2]]),
        ([], 8, []),
    ]:
        check(buckets(sizes, limit) == want, f"buckets({sizes}, {limit}) = {buckets(sizes, limit)}")
    check([bucket_limit(b, "t") for b in (None, 0, 2.5, 8 << 20)] == [0, 0, 3, 8 << 20],
          "bucket limits")
    for bad in (-1, "8MiB", float("nan"), float("inf"), True, [8]):
        raises(ValueError, lambda: qel.DistributedGradientTape(  # noqa: B023
            tf.GradientTape(), bucket_bytes=bad), "bucket_bytes", repr(bad))

    # Reduced in several fused ops, each gradient back in its place, exactly.
    shapes = [[3], [2, 2], [5], [64]]  # float32: 12, 16, 20 and 256 bytes
    variables = [tf.Variable(tf.zeros(s)) for s in shapes]

    def bucketed(limit, compression):
        @tf.function(input_signature=[tf.TensorSpec([None], tf.float32)])
        def grads(x):
            with tf.GradientTape() as tape:
                tape.watch(x)
                loss = tf.reduce_sum(x) * float(r + 1)
                for k, v in enumerate(variables):
                    loss += tf.reduce_sum(v) * float((r + 1) * (k + 1))
            tape = qel.DistributedGradientTape(tape, bucket_bytes=limit, compression=compression)
            return tape.gradient(loss, [*variables, x])
        return grads

    # x has an unknown size: a bucket of its own.  fp16 halves the bytes.
    for limit, compression, fused in [(32, qel.Compression.none, 4), (32, qel.Compression.fp16, 3),
                                      (None, qel.Compression.none, 1)]:
        fn = bucketed(limit, compression)
        graph = fn.get_concrete_function().graph
        count = sum(o.type == "AllReduceN" for o in graph.get_operations())
        check(count == fused, f"{limit}, {compression.__name__}: {count} fused ops, not {fused}")
        for _ in range(2):
            got = fn(tf.ones([7]))
            for k, (g, v) in enumerate(zip(got, [*variables, got[-1]])):
                want = np.full(v.shape, (k + 1 if k < len(variables) else 1) * (n + 1) / 2)
                check(g.dtype == tf.float32 and np.array_equal(g.numpy(), want),
                      f"bucketed gradient {k}: {g.numpy()} != {want}")
    done("gradient buckets")

    # A function that is dropped takes its fused op with it; later ones work.
    del grads_of_gather
    gc.collect()

    # Two fused ops in one function, and mixed float32/float16 in one fused
    # op, step after step.
    @tf.function
    def mixed(a, b):
        return qel.allreduce_n([a, b], op="sum") + qel.allreduce_n([a], op=qel.Average)

    for _ in range(2):
        a, b, c = mixed(tf.fill([3], float(r + 1)), tf.fill([2, 2], tf.cast(r + 1, tf.float16)))
        check(a.dtype == tf.float32 and b.dtype == tf.float16 and b.shape == (2, 2),
              "mixed types")
        check(np.all(a.numpy() == total) and np.all(b.numpy() == total) and
              np.allclose(c.numpy(), total / n), "mixed sums, then an average")
    done("mixed types")
elif case == "raise":
    info = qel.init()
    if info.rank == 1:
        raise RuntimeError("rank 1 fails on purpose")
    # Rank 0 waits in a collective that rank 1 never joins.
    qel.allreduce(tf.ones([4]))
    check(False, "the collective returned without rank 1")
else:
    check(False, f"unknown case {case}")
