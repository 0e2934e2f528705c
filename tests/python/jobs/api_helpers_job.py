"""The common API's helpers beside the collectives: Python objects, the job's
shape as tensors, build queries, hosts, gradients through the collectives,
SyncBatchNormalization, partial tapes and optimizers, grouping options, and
tf.compat.v1 graph helpers.  init() is called inside a graph context."""
import numpy as np

from common import check, done, tf

import keras  # noqa: E402
import qel_tensorflow as hvd  # noqa: E402

with tf.Graph().as_default():
    hvd.init()  # a tf.compat.v1 program's habit: works inside a graph too
r, n = hvd.rank(), hvd.size()
done("init in a graph")

# init() ran no TensorFlow op: the program can still configure TensorFlow's
# devices (the GPU preamble; TensorFlow refuses these once its runtime is up).
tf.config.set_logical_device_configuration(tf.config.list_physical_devices("CPU")[0],
                                           [tf.config.LogicalDeviceConfiguration()])
for gpu in tf.config.experimental.list_physical_devices("GPU"):
    tf.config.experimental.set_memory_growth(gpu, True)
tf.config.experimental.set_visible_devices([], "GPU")
done("devices configured after init")

# Python objects.
check(hvd.broadcast_object({"epoch": 3, "rank": r}, root_rank=n - 1) == {"epoch": 3, "rank": n - 1},
      "broadcast_object")
check(hvd.allgather_object(("r", r, "x" * r)) == [("r", k, "x" * k) for k in range(n)], "allgather_object")


@hvd.broadcast_object_fn(root_rank=0)
def chosen():
    return [r, "only on rank 0"]


check(chosen() == [0, "only on rank 0"], "broadcast_object_fn")
done("objects")
# Host collectives need no device: the binding is still pending; binding as
# the first GPU collective would gives none, since TensorFlow sees no GPU.
native = hvd._library.native()  # pylint: disable=protected-access
check(native.qel_tf_device() == -2, f"host collectives bound device {native.qel_tf_device()}")
check(native.qel_tf_bind() == 0 and native.qel_tf_device() == -1, "the library bound a device")

# The job's shape and the build.
check([int(t) for t in (hvd.rank_op(), hvd.size_op(), hvd.local_rank_op(), hvd.local_size_op())] ==
      [r, n, hvd.local_rank(), hvd.local_size()], "rank_op and friends")
check(hvd.mpi_built() and hvd.mpi_enabled() and not hvd.gloo_built() and not hvd.gloo_enabled(), "build")
check(isinstance(hvd.nccl_built(), bool) and hvd.cuda_built() == hvd.nccl_built(), "nccl_built")
check((hvd.cross_rank(), hvd.cross_size(), hvd.is_homogeneous()) == (0, 1, True), "one host")
done("shape and build")

# Gradients through the collectives, against the analytic ones.
x = tf.Variable(tf.constant([1.0, 2.0, 3.0]) * (r + 1))
w = tf.constant([0.5, -1.0, 2.0]) * (r + 2)  # d loss / d output differs per process
for what, fn, want in [
    ("allreduce sum", lambda v: hvd.allreduce(v, op=hvd.Sum, name="g1"),
     sum(np.array([0.5, -1.0, 2.0]) * (k + 2) for k in range(n))),
    ("allreduce average", lambda v: hvd.allreduce(v, name="g2"),
     sum(np.array([0.5, -1.0, 2.0]) * (k + 2) for k in range(n)) / n),
    ("broadcast", lambda v: hvd.broadcast(v, root_rank=n - 1, name="g3"),
     sum(np.array([0.5, -1.0, 2.0]) * (k + 2) for k in range(n)) / n if r == n - 1 else np.zeros(3)),
    ("grouped", lambda v: hvd.grouped_allreduce([v, 2 * v], op=hvd.Sum, name="g4")[1],
     2 * sum(np.array([0.5, -1.0, 2.0]) * (k + 2) for k in range(n))),
]:
    for mode in ("eager", "function"):
        def grad():
            with tf.GradientTape() as tape:
                loss = tf.reduce_sum(fn(x) * w)
            return tape.gradient(loss, x)
        g = grad() if mode == "eager" else tf.function(grad)()
        check(g is not None and np.allclose(g.numpy(), want), f"{what} ({mode}): {g} != {want}")
done("gradients of collectives")

# SyncBatchNormalization: the statistics of all processes' batches together.
rng = np.random.RandomState(r)
batch = rng.normal(size=[4 + r, 3]).astype(np.float32) + r
everyone = hvd.allgather(tf.constant(batch), name="all_batches")
sync = hvd.SyncBatchNormalization(momentum=0.0)
plain = keras.layers.BatchNormalization(momentum=0.0)
with tf.GradientTape(persistent=True) as tape:
    xs = tf.constant(batch)
    tape.watch(xs)
    out = sync(xs, training=True)
    ref_all = plain(everyone, training=True)
    mine = tf.reduce_sum(out * out)
check(np.allclose(sync.moving_mean.numpy(), plain.moving_mean.numpy(), atol=1e-5) and
      np.allclose(sync.moving_variance.numpy(), plain.moving_variance.numpy(), atol=1e-4),
      "SyncBatchNormalization statistics")
start = int(sum(4 + k for k in range(r)))
check(np.allclose(out.numpy(), ref_all.numpy()[start:start + 4 + r], atol=1e-4), "SyncBatchNormalization out")
check(tape.gradient(mine, xs) is not None, "SyncBatchNormalization gradient")
done("SyncBatchNormalization")

# Partial tape: the local layer keeps its own gradient (divided by n), the
# others are averaged; groups and the predivide factor give the same averages.
keras.utils.set_random_seed(1)
shared, local = keras.layers.Dense(2), keras.layers.Dense(2)
inp = tf.constant(rng.normal(size=[5, 3]).astype(np.float32))
shared(inp), local(inp)
variables = shared.trainable_variables + local.trainable_variables


def tape_grads(make):
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(shared(inp) ** 2) + tf.reduce_sum(local(inp) ** 2)
    return tape, loss


tape, loss = tape_grads(None)
raw = tape.gradient(loss, variables)
avg = [hvd.allreduce(g, name=f"avg{i}") for i, g in enumerate(raw)]
tape, loss = tape_grads(None)
partial = hvd.PartialDistributedGradientTape(tape, local_layers=[local]).gradient(loss, variables)
check(all(np.allclose(a, b, atol=1e-6) for a, b in zip(partial[:2], avg[:2])), "partial: shared averaged")
check(all(np.allclose(a, b / n, atol=1e-6) for a, b in zip(partial[2:], raw[2:])), "partial: local scaled")
for kwargs in (dict(groups=[variables[:3]]), dict(num_groups=2), dict(gradient_predivide_factor=2.0),
               dict(bucket_bytes=0)):
    tape, loss = tape_grads(None)
    got = hvd.DistributedGradientTape(tape, **kwargs).gradient(loss, variables)
    check(all(np.allclose(a, b, atol=1e-5) for a, b in zip(got, avg)), f"tape {kwargs}")
done("partial tape and grouping")

# PartialDistributedOptimizer in fit: the local layer's weights stay each
# process's own, the others identical; the broadcast callback leaves the
# local ones alone.
keras.utils.set_random_seed(10 + r)
model = keras.Sequential([keras.Input((3,)), keras.layers.Dense(4), keras.layers.Dense(1)])
own = model.layers[1]
model.compile(optimizer=hvd.PartialDistributedOptimizer(keras.optimizers.SGD(0.1), local_layers=[own]),
              loss="mse")
xs = rng.normal(size=[16, 3]).astype(np.float32)
model.fit(xs, xs.sum(axis=1, keepdims=True), batch_size=8, epochs=1, verbose=0, callbacks=[
    hvd.callbacks.BroadcastGlobalVariablesCallback(0, local_variables=own.variables)])
gathered = [hvd.allgather(tf.reshape(v, [1, -1]), name=f"w/{i}").numpy() for i, v in enumerate(model.variables)]
same = [bool(np.all(g == g[0])) for g in gathered]
check(same[:2] == [True, True] and (n == 1 or same[2:4] == [False, False]), f"partial optimizer {same}")
done("partial optimizer")

# tf.compat.v1: broadcast_global_variables and the hook.
g = tf.Graph()
with g.as_default():
    v = tf.compat.v1.get_variable("v", initializer=tf.constant([float(r), 1.0]))
    bcast = hvd.broadcast_global_variables(n - 1)
    mine = v.assign([10.0 * r, 1.0])
    with tf.compat.v1.train.MonitoredSession(hooks=[hvd.BroadcastGlobalVariablesHook(0)]) as sess:
        check(sess.run(v).tolist() == [0.0, 1.0], "hook")
        sess.run(mine)
        sess.run(bcast)
        check(sess.run(v).tolist() == [10.0 * (n - 1), 1.0], "broadcast_global_variables")
done("compat.v1 graphs")
