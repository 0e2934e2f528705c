"""allreduce, grouped_allreduce, allgather and broadcast in the style of the
field's common data-parallel API, eager and in a tf.function, join with
uneven data, then shutdown().

Every rank computes the expected results from its rank and checks its own."""
import numpy as np

from common import check, done, tf

import qel_tensorflow as hvd  # noqa: E402

hvd.init()
r, n = hvd.rank(), hvd.size()
check(hvd.mpi_threads_supported() and hvd.is_initialized(), "basics")


def rows_of(k):
    """Rank k's tensor for allgather: k+1 rows, and none on the last rank of
    a job of 3 or more."""
    return 0 if n > 2 and k == n - 1 else k + 1


def gathered_ok(got, make, dtype):
    want = np.concatenate([make(k) for k in range(n)])
    got = np.asarray(got)
    same = got.dtype == want.dtype and got.shape == want.shape and \
        got.tobytes() == want.tobytes()  # bit for bit: NaN, -0.0
    check(same, f"{dtype}: {got!r} != {want!r}")


# allreduce: Average by default, Sum, the older average flag, scale factors.
x = tf.constant([1.0, 2.0]) * (r + 1)
total = n * (n + 1) / 2
for kwargs, want in [({}, total / n), ({"op": hvd.Average}, total / n),
                     ({"op": hvd.Sum}, total), ({"average": False}, total),
                     ({"op": hvd.Sum, "prescale_factor": 2.0, "postscale_factor": 0.5}, total),
                     ({"prescale_factor": 3.0}, 3 * total / n),
                     ({"compression": hvd.Compression.fp16}, total / n)]:
    got = hvd.allreduce(x, **kwargs).numpy()
    check(np.allclose(got, [want, 2 * want]), f"allreduce {kwargs}: {got}")
# Integers and float64 are summed exactly, beyond float32's 24 bits.
big = tf.constant([2**40 + r, -r], tf.int64)
got = hvd.allreduce(big, op=hvd.Sum).numpy()
check(got.tolist() == [n * 2**40 + n * (n - 1) // 2, -n * (n - 1) // 2], f"int64 sum {got}")
got = hvd.allreduce(tf.constant([1.0 + 2.0**-40 * r], tf.float64)).numpy()
check(got[0] == 1.0 + 2.0**-40 * (n - 1) / 2, f"float64 average {got!r}")
sparse = hvd.allreduce(tf.IndexedSlices(tf.fill([1, 2], float(r)), tf.constant([r]),
                                        tf.constant([n, 2])))
check(np.allclose(tf.convert_to_tensor(sparse).numpy(),
                  [[k / n, k / n] for k in range(n)]), f"IndexedSlices {sparse}")
got = hvd.allreduce(tf.constant([1.0 + 2.0**-20]), compression=hvd.Compression.fp16)
check(got.dtype == tf.float32 and got.numpy()[0] == 1.0, f"fp16 rounds: {got}")
hvd.barrier()
done("allreduce")

# allgather: first dimensions differ, any type, bits unchanged.
CASES = [
    (tf.float32,
     lambda k: np.array([[-0.0, np.nan], [np.inf, k]] * (k + 1), np.float32)[:rows_of(k)]),
    (tf.int32, lambda k: np.arange(rows_of(k) * 3, dtype=np.int32).reshape(-1, 3) - 7 * k),
    (tf.int64, lambda k: np.full([rows_of(k)], 2**62 + k, np.int64)),
    (tf.float64, lambda k: np.full([rows_of(k), 1], np.pi * (k + 1))),
    (tf.float16, lambda k: np.full([rows_of(k)], 65504 - k, np.float16)),
    (tf.bool, lambda k: np.array([k % 2 == 0] * rows_of(k), bool)),
    (tf.complex64, lambda k: np.full([rows_of(k)], 1 + 2j * k, np.complex64)),
    (tf.uint8, lambda k: np.full([rows_of(k)], 255 - k, np.uint8)),
]
for dtype, make in CASES:
    gathered_ok(hvd.allgather(tf.constant(make(r), dtype)).numpy(), make, dtype)
gathered_ok(hvd.allgather(tf.constant(float(r))).numpy(),
            lambda k: np.array([k], np.float32), "scalar")
try:
    hvd.allgather(tf.zeros([1, 2 + (r == n - 1)]))
    check(n == 1, "allgather of unequal row shapes raised nothing")
except tf.errors.FailedPreconditionError as e:
    check("differs between processes" in str(e), str(e))
done("allgather")

# broadcast from every root, including types the Bcast op has no kernel for.
for root in range(n):
    for dtype, value in [(tf.float32, [-0.0, np.nan, 1.5]), (tf.uint32, [2**32 - 1, 7]),
                         (tf.int64, [-2**63, 5]), (tf.bool, [True, False]),
                         (tf.complex128, [1 - 1j]), (tf.bfloat16, [3.0])]:
        mine = np.array(value, dtype.as_numpy_dtype) if r == root else \
            np.zeros(len(value), dtype.as_numpy_dtype)
        got = hvd.broadcast(tf.constant(mine, dtype), root_rank=root).numpy()
        want = np.array(value, dtype.as_numpy_dtype)
        check(got.tobytes() == want.tobytes(), f"broadcast {dtype.name} from {root}: {got!r}")
v = [tf.Variable(tf.fill([2, 2], float(r))), tf.Variable(r, dtype=tf.int64)]
hvd.broadcast_variables(v, root_rank=n - 1)
check(np.all(v[0].numpy() == n - 1) and v[1].numpy() == n - 1, "broadcast_variables")
done("broadcast")


# The same in a tf.function, twice (the graph runs every step).
@tf.function
def step(a):
    fused = hvd.grouped_allreduce([a, tf.cast(a, tf.float16), a[:1]], op=hvd.Sum)
    return fused, hvd.allgather(a[:rows_of(r)]), hvd.broadcast(a, root_rank=n - 1)


for i in range(2):
    a = tf.range(4, dtype=tf.float32) + 10.0 * r + i
    fused, gathered, bcast = step(a)
    want = sum(np.arange(4) + 10.0 * k + i for k in range(n))
    check(np.allclose(fused[0], want) and fused[1].dtype == tf.float16 and
          np.allclose(fused[1], want) and np.allclose(fused[2], want[:1]), f"grouped {fused}")
    check(np.array_equal(gathered, np.concatenate(
        [np.arange(4)[:rows_of(k)] + 10.0 * k + i for k in range(n)])), f"gather {gathered}")
    check(np.array_equal(bcast, np.arange(4) + 10.0 * (n - 1) + i), f"bcast {bcast}")
got = hvd.grouped_allreduce([x, tf.constant([r], tf.int32)], op=hvd.Sum)
check(np.allclose(got[0], [total, 2 * total]) and got[1].numpy()[0] == n * (n - 1) // 2,
      f"grouped eager {got}")
done("tf.function")

# join: the processes run out of data one after another, from the last rank
# down.  The others' averages divide by the processes still contributing, a
# broadcast fails while a process has joined, and every join returns the rank
# that joined last.
last = None
for j in range(n - 1, 0, -1):
    if r == j:
        last = hvd.join()
        break
    got = hvd.allreduce(tf.constant([float(r + 1)]), name=f"uneven_{j}").numpy()[0]
    check(got == (j + 1) / 2, f"average of {j} contributors: {got}")
if r == 0:
    if n > 1:
        try:
            hvd.broadcast(tf.constant([1.0]), name="while_joined")
            check(False, "a broadcast ran while processes had joined")
        except tf.errors.OpError as e:
            check("joined (join())" in e.message, e.message)
    last = hvd.join()
check(last == 0, f"join returned {last}")
done("join")

hvd.shutdown()
check(not hvd.is_initialized(), "shutdown")
for fn in (hvd.rank, hvd.init):
    try:
        fn()
        check(False, f"{fn.__name__} after shutdown")
    except RuntimeError as e:
        check("shutdown" in str(e), str(e))
done("shutdown")
