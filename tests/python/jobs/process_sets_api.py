"""Process sets and Adasum through the package, as programs of the common
API use them.  At 4 processes: every collective on the even and odd ranks
as two sets and on an overlapping set, gradients, the tape, the optimizer of
both Keras flavours, callbacks, SyncBatchNormalization, dynamic sets, each
error, and Adasum; at 2 processes: Adasum only."""
import os

import numpy as np
from mpi4py import MPI  # the application owns MPI, as mpi4py programs do

from common import check, done, raises, tf

import qel_tensorflow as qel  # noqa: E402

n_env = int(os.environ["OMPI_COMM_WORLD_SIZE"])


def adasum_pair(a, b, dtype):
    """Adasum of two vectors (float64 dot product and norms), rounded to dtype."""
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    dot, aa, bb = a64 @ b64, a64 @ a64, b64 @ b64
    ca = 1 - dot / (2 * aa) if aa > 0 else 1.0
    cb = 1 - dot / (2 * bb) if bb > 0 else 1.0
    return (ca * a64 + cb * b64).astype(dtype)


def adasum_reference(vectors, dtype):
    """Adasum up the binary tree of ranks: at distance d, rank b (a multiple
    of 2d) combines its result with rank b + d's."""
    v = [np.asarray(x, dtype).ravel() for x in vectors]
    d = 1
    while d < len(v):
        for b in range(0, len(v), 2 * d):
            v[b] = adasum_pair(v[b], v[b + d], dtype)
        d *= 2
    return v[0].reshape(np.shape(vectors[0]))


def gradient_of(rank, shape, seed):
    """Rank's gradient of a shape; rank 1's second tensor is zero."""
    g = np.random.RandomState(seed * 10 + rank).uniform(-1, 1, shape)
    return g * 0 if (rank == 1 and seed == 2) else g


def adasum_section(r, n):
    """Adasum through allreduce, grouped_allreduce, the tape and the
    optimizer against the reference, per tensor; a zero gradient on rank 1."""
    for dtype, tol in ((np.float32, 1e-5), (np.float64, 1e-12), (np.float16, 4e-3)):
        tensors = [gradient_of(r, shape, seed) for seed, shape in ((1, [7]), (2, [3, 4]))]
        want = [adasum_reference([gradient_of(k, t.shape, seed) for k in range(n)], dtype)
                for seed, t in zip((1, 2), tensors)]
        got = qel.allreduce(tf.constant(tensors[0], dtype), op=qel.Adasum, name=f"ada.{dtype.__name__}")
        check(got.dtype == tf.as_dtype(dtype) and np.allclose(got.numpy(), want[0], rtol=tol, atol=tol),
              f"Adasum {dtype.__name__}: {got.numpy()} != {want[0]}")
        got = qel.grouped_allreduce([tf.constant(t, dtype) for t in tensors], op=qel.Adasum,
                                    name=f"ada.grouped.{dtype.__name__}")
        for g, w in zip(got, want):
            check(np.allclose(g.numpy(), w, rtol=tol, atol=tol), f"grouped Adasum {dtype.__name__}")
    a = np.array([1.0, 0.0], np.float32) if r % 2 == 0 else np.array([0.0, 1.0], np.float32)
    check(np.allclose(qel.allreduce(tf.constant(a), op=qel.Adasum, name="ada.orthogonal").numpy(),
                      [1.0, 1.0]), "Adasum of orthogonal vectors is their sum")
    same = qel.allreduce(tf.constant([3.0, 4.0]), op="adasum", name="ada.parallel").numpy()
    check(np.allclose(same, [3.0, 4.0]), f"Adasum of equal vectors is their average: {same}")
    raises(TypeError, lambda: qel.allreduce(tf.constant([1, 2]), op=qel.Adasum), "Adasum", "int32")
    raises(ValueError, lambda: qel.reducescatter(tf.ones([n]), op=qel.Adasum), "Adasum")

    # The tape and both Keras flavours' optimizers combine gradients by Adasum.
    g = gradient_of(r, [5], 3).astype(np.float32)
    want = adasum_reference([gradient_of(k, [5], 3) for k in range(n)], np.float32)
    w = tf.Variable(tf.zeros([5]))
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(w * g)
    tape = qel.DistributedGradientTape(tape, op=qel.Adasum)
    check(np.allclose(tape.gradient(loss, [w])[0].numpy(), want, atol=1e-5), "tape with Adasum")
    import keras  # pylint: disable=import-outside-toplevel
    import tf_keras  # pylint: disable=import-outside-toplevel
    for flavour, sgd, var in (("keras", keras.optimizers.SGD, keras.Variable),
                              ("tf_keras", tf_keras.optimizers.SGD, tf.Variable)):
        v = var(np.zeros([5], np.float32))
        opt = qel.DistributedOptimizer(sgd(1.0), op=qel.Adasum)
        opt.apply_gradients([(tf.constant(g), v)])
        check(np.allclose(v.numpy(), -want, atol=1e-5), f"{flavour} optimizer with Adasum: {v.numpy()}")
    done("Adasum")


def collectives_section(r, n, even, odd, first3):
    mine = even if r % 2 == 0 else odd
    members = mine.ranks
    x = tf.constant([r + 1.0, 10.0 * (r + 1)])
    rows = np.array([[m + 1.0, 10.0 * (m + 1)] for m in members])
    cases = [
        ("allreduce average", qel.allreduce(x, process_set=mine), rows.mean(0)),
        ("allreduce sum", qel.allreduce(x, op=qel.Sum, process_set=mine), rows.sum(0)),
        ("allreduce max, scaled", qel.allreduce(x, op=qel.Max, postscale_factor=2.0, process_set=mine),
         2 * rows.max(0)),
        ("grouped_allreduce", qel.grouped_allreduce([x, tf.cast(x, tf.int32)], op=qel.Sum,
                                                    process_set=mine)[1], rows.sum(0)),
        ("allgather", qel.allgather(tf.fill([r + 1], float(r)), process_set=mine),
         np.concatenate([[m] * (m + 1) for m in members])),
        ("grouped_allgather", qel.grouped_allgather([x[:1], tf.fill([r], r)], process_set=mine)[1],
         np.concatenate([[m] * m for m in members])),
        ("broadcast", qel.broadcast(x, root_rank=members[-1], process_set=mine), rows[-1]),
        ("alltoall", qel.alltoall(tf.constant([10 * r, 10 * r + 1]), process_set=mine),
         np.array([10 * m + r // 2 for m in members])),
        ("reducescatter", qel.reducescatter(tf.reshape(tf.tile(x, [2]), [4, 1]), op=qel.Sum,
                                            process_set=mine),
         np.tile(rows.sum(0), 2).reshape([4, 1])[2 * (r // 2):2 * (r // 2) + 2]),
        ("grouped_reducescatter average",
         qel.grouped_reducescatter([tf.reshape(tf.tile(x, [2]), [4, 1])], process_set=mine)[0],
         np.tile(rows.mean(0), 2).reshape([4, 1])[2 * (r // 2):2 * (r // 2) + 2]),
        ("allreduce on the overlapping set", qel.allreduce(x, op=qel.Sum, process_set=first3)
         if r < 3 else tf.constant([6.0, 60.0]), np.array([6.0, 60.0])),
    ]
    for what, got, want in cases:
        check(np.allclose(np.asarray(got), want), f"{what}: {np.asarray(got)} != {want}")
    slices = qel.allreduce(tf.IndexedSlices(tf.constant([[r + 1.0]]), tf.constant([r])), process_set=mine)
    check(np.allclose(slices.values.numpy().ravel(), [(m + 1) / 2 for m in members]) and
          slices.indices.numpy().tolist() == members, "IndexedSlices averaged within the set")
    out, received = qel.alltoall(tf.constant([r, r, r]), splits=[1, 2] if r // 2 == 0 else [2, 1],
                                 process_set=mine)
    check(received.numpy().tolist() == ([1, 2] if r // 2 == 0 else [2, 1]), "alltoall splits in a set")

    v = [tf.Variable(float(r)), tf.Variable([r, r])]
    qel.broadcast_variables(v, root_rank=members[1], process_set=mine)
    check(float(v[0].numpy()) == members[1] and v[1].numpy().tolist() == [members[1]] * 2,
          "broadcast_variables")
    w = tf.Variable(float(r))
    qel.broadcast_([w], root_rank=members[0], process_set=mine)
    check(float(w.numpy()) == members[0], "broadcast_")
    check(qel.broadcast_object({"from": r}, root_rank=members[1], process_set=mine) == {"from": members[1]},
          "broadcast_object")
    check(qel.allgather_object(f"r{r}", process_set=mine) == [f"r{m}" for m in members], "allgather_object")
    qel.barrier(process_set=mine)
    check(qel.join(process_set=mine) in members, "join in a set")
    pair = qel.add_process_set([0, 3])  # added and removed while the others run
    if pair.included():
        check(float(qel.allreduce(tf.constant(1.0), op=qel.Sum, process_set=pair)) == 2.0, "dynamic set")
    qel.remove_process_set(pair)
    done("collectives in sets")

    # Overlapping sets in one function: the two collectives of ranks 0 and 2
    # (in the even set and in first3) may run in either order.
    @tf.function
    def both(t):
        a = qel.allreduce(t, op=qel.Sum, name="both.mine", process_set=mine)
        b = qel.allreduce(t * 2, op=qel.Sum, name="both.first3", process_set=first3) if r < 3 else t
        return a, b
    for _ in range(3):
        a, b = both(x)
        check(np.allclose(a.numpy(), rows.sum(0)), "overlap: own set")
        check(r == 3 or np.allclose(b.numpy(), [12.0, 120.0]), "overlap: first3")
    done("overlapping sets")

    # Gradients stay within the set.
    w = tf.Variable(float(r + 1))
    with tf.GradientTape(persistent=True) as tape:
        avg = qel.allreduce(w * tf.ones([2]), process_set=mine, name="grad.avg")
        gathered = qel.allgather(tf.reshape(w, [1]), process_set=mine, name="grad.gather")
        top = qel.broadcast(w, root_rank=members[0], process_set=mine, name="grad.bcast")
        scattered = qel.reducescatter(w * tf.ones([4]), op=qel.Sum, process_set=mine, name="grad.rs")
        losses = [tf.reduce_sum(avg) * (r + 1), tf.reduce_sum(gathered * tf.constant([1.0, 3.0])),
                  top * (r + 1), tf.reduce_sum(scattered) * (r + 1)]
    got = [float(tape.gradient(l, w)) for l in losses]
    upstream = np.array([m + 1.0 for m in members])
    # allgather: this process's row of the average of [1, 3]; reducescatter
    # (sum): the set's size times the members' upstream gradients, two rows each.
    want = [2 * upstream.mean(), 1.0 if r == members[0] else 3.0,
            upstream.mean() if r == members[0] else 0.0, 2 * 2 * upstream.sum()]
    check(np.allclose(got, want), f"gradients in a set: {got} != {want}")
    done("gradients in sets")
    return mine


def training_section(r, mine):
    members = mine.ranks
    upstream = np.array([m + 1.0 for m in members])
    w = tf.Variable([0.0, 0.0])
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(w) * (r + 1)
    tape = qel.DistributedGradientTape(tape, process_set=mine)
    check(np.allclose(tape.gradient(loss, [w])[0].numpy(), upstream.mean()), "tape in a set")
    import keras  # pylint: disable=import-outside-toplevel
    import tf_keras  # pylint: disable=import-outside-toplevel
    for flavour, sgd, var in (("keras", keras.optimizers.SGD, keras.Variable),
                              ("tf_keras", tf_keras.optimizers.SGD, tf.Variable)):
        v = var(np.zeros([1], np.float32))
        opt = qel.DistributedOptimizer(sgd(1.0), process_set=mine)
        opt.apply_gradients([(tf.constant([r + 1.0]), v)])
        check(np.allclose(v.numpy(), -upstream.mean()), f"{flavour} optimizer in a set: {v.numpy()}")

    # Two models trained on two halves of the job, with fit and the callbacks.
    keras.utils.set_random_seed(r)
    model = keras.Sequential([keras.Input((3,)), keras.layers.Dense(4),
                              qel.SyncBatchNormalization(process_set=mine), keras.layers.Dense(1)])
    model.compile(optimizer=qel.DistributedOptimizer(keras.optimizers.SGD(0.05), process_set=mine),
                  loss="mse")
    rng = np.random.RandomState(r)
    data = rng.normal(size=[16 + 8 * (r // 2), 3]).astype(np.float32)  # uneven within each set
    history = model.fit(data, data.sum(1) * (1 + r % 2), batch_size=8, epochs=2, verbose=0,
                        callbacks=[qel.callbacks.BroadcastGlobalVariablesCallback(members[0],
                                                                                  process_set=mine),
                                   qel.callbacks.MetricAverageCallback(process_set=mine)])
    flat = np.concatenate([v.numpy().ravel() for v in model.weights])
    everyone = qel.allgather(tf.constant(flat[None]), process_set=mine).numpy()
    check(np.array_equal(everyone[0], everyone[1]), "fit: weights differ within a set")
    halves = qel.allgather(tf.constant(flat[None]), name="halves").numpy()
    check(not np.array_equal(halves[0], halves[1]), "fit: the two halves trained the same model")
    loss = qel.allgather(tf.constant([history.history["loss"][-1]]), process_set=mine).numpy()
    check(loss[0] == loss[1], f"MetricAverageCallback: {loss}")

    x = tf.constant(np.arange(6, dtype=np.float32).reshape([3, 2]) * (r + 1))
    layer = qel.SyncBatchNormalization(process_set=mine, epsilon=0.0, center=False, scale=False)
    union = np.concatenate([np.arange(6).reshape([3, 2]) * (m + 1) for m in members])
    want = (x.numpy() - union.mean(0)) / np.sqrt(union.var(0))
    check(np.allclose(layer(x, training=True).numpy(), want, atol=1e-4), "SyncBatchNormalization in a set")
    done("training in sets")


def registration_section(r, n, even, odd, first3):
    """Sets' numbers, dynamic sets, and the errors: nothing here moves data
    within a set."""
    mine = even if r % 2 == 0 else odd
    members = mine.ranks
    check(members == ([0, 2] if r % 2 == 0 else [1, 3]) and first3.ranks == [0, 1, 2], "ranks")
    check((mine.process_set_id, mine.size(), mine.rank(), mine.included()) ==
          (1 if r % 2 == 0 else 2, 2, r // 2, True), f"{mine}: id, size, rank, included")
    other = odd if r % 2 == 0 else even
    check((other.included(), other.rank(), first3.included()) == (False, -1, r < 3), "not included")
    check(qel.global_process_set.process_set_id == 0 and qel.global_process_set.ranks == list(range(n)),
          "global set")
    check([int(f(process_set_id=mine.process_set_id)) for f in (qel.rank_op, qel.size_op)] == [r // 2, 2],
          "rank_op, size_op of a set")
    check(int(qel.local_size_op(process_set_id=mine.process_set_id)) == 2 and
          int(qel.local_rank_op(process_set_id=mine.process_set_id)) == r // 2, "local ops of a set")
    check(int(qel.process_set_included_op(other.process_set_id)) == 0 and
          int(qel.process_set_included_op(mine.process_set_id)) == 1, "process_set_included_op")
    check((qel.rank(), qel.size(), qel.local_rank(), qel.local_size()) == (r, n, r, n), "the job")
    done("sets and their numbers")

    last = qel.add_process_set([0, 3])
    check(last.process_set_id == 4 and last.included() == (r in (0, 3)), f"dynamic add: {last}")
    check(qel.remove_process_set(last) is True and last.process_set_id is None, "remove")
    again = qel.add_process_set(qel.ProcessSet([1, 3]))
    check(again.process_set_id == 5, f"ids are not reused: {again}")
    qel.remove_process_set(again)
    world = qel.add_process_set(qel.ProcessSet(MPI.COMM_WORLD.Split(0, n - r)))
    check(world.ranks == list(range(n)) and world.rank() == r, "a set from a communicator")
    half = MPI.COMM_WORLD.Split(r // 2, n - r)
    check(qel.ProcessSet(half).ranks == [2 * (r // 2), 2 * (r // 2) + 1], "a communicator's job ranks")
    qel.remove_process_set(world)
    done("dynamic sets")

    # Errors: raised before any op runs, naming the set.
    # Every process registers all four; each process is outside one of them.
    sets_of_others = [qel.add_process_set([k for k in range(n) if k != skip]) for skip in range(n)]
    mine_not = sets_of_others[r]
    for fn in (lambda s: qel.allreduce(tf.ones([1]), process_set=s),
               lambda s: qel.allgather(tf.ones([1]), process_set=s),
               lambda s: qel.broadcast_variables([tf.Variable(1.0)], 0, process_set=s),
               lambda s: qel.DistributedGradientTape(tf.GradientTape(), process_set=s),
               lambda s: qel.join(process_set=s)):
        raises(ValueError, lambda: fn(mine_not), f"rank {r}", "not in process set",
               str(mine_not.process_set_id))
    unregistered = qel.ProcessSet([0, 1])
    raises(ValueError, lambda: qel.allreduce(tf.ones([1]), process_set=unregistered), "not registered")
    removed = qel.add_process_set([0, 1, 2, 3])
    removed_id = removed.process_set_id
    qel.remove_process_set(removed)
    raises(ValueError, lambda: qel.allreduce(tf.ones([1]), process_set=removed), "not registered")
    raises(ValueError, lambda: qel.size_op(process_set_id=removed_id), str(removed_id), "removed")
    raises(ValueError, lambda: qel.ProcessSet([0, 2, 0]), "[0]", "more than once")
    raises(ValueError, lambda: qel.add_process_set([0, n]), "qel_tensorflow.add_process_set",
           f"rank {n} is not a rank of this job")
    raises(ValueError, lambda: qel.add_process_set([0, 1] if r == 0 else [0, 2]),
           "qel_tensorflow.add_process_set", "differs between processes", "[0, 1]", "[0, 2]")
    raises(ValueError, lambda: qel.remove_process_set(qel.global_process_set), "global")
    if r % 2 == 0:
        raises(ValueError, lambda: qel.broadcast(tf.ones([1]), root_rank=3, process_set=even),
               "root_rank 3 is not in process set 1")
        raises(tf.errors.OpError, lambda: qel.allreduce(tf.ones([1]), op=qel.Adasum, process_set=even),
               "adasum", "process set 1")
    done("errors")


even, odd = qel.ProcessSet([0, 2]), qel.ProcessSet([3, 1])
qel.init(process_sets=[even, odd] if n_env == 4 else None)
r, n = qel.rank(), qel.size()
if n == 4:
    first3 = qel.add_process_set([0, 1, 2])
    check(first3.process_set_id == 3, f"{first3}")
    registration_section(r, n, even, odd, first3)
adasum_section(r, n)
if n == 4:
    training_section(r, collectives_section(r, n, even, odd, first3))
