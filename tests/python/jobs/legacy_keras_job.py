"""A program written for the common API with legacy Keras (tf.keras is
tf_keras: run with TF_USE_LEGACY_KERAS=1): fit with DistributedOptimizer
(tf_keras optimizers, their legacy optimizers, accumulation over two passes)
and the callbacks, uneven data, mixed precision with an overflow on one
process, SyncBatchNormalization and a custom loop.  Every case ends with
identical weights everywhere."""
import os

import numpy as np

from common import check, done, tf

import qel_tensorflow as hvd  # noqa: E402

check(os.environ.get("TF_USE_LEGACY_KERAS") == "1" and tf.keras.__name__.startswith("tf_keras"),
      f"tf.keras is {tf.keras.__name__}")
hvd.init()
r, n = hvd.rank(), hvd.size()


def same_everywhere(arrays, what):
    for i, a in enumerate(arrays):
        flat = tf.constant(np.asarray(a, np.float64).reshape([1, -1]))
        everyone = hvd.allgather(flat, name=f"check/{what}/{i}").numpy()
        check(all(np.array_equal(everyone[k], everyone[0]) for k in range(n)), f"{what}: array {i} differs")


def data(samples, seed=3):
    rng = np.random.RandomState(seed)
    x = rng.normal(size=[samples, 5]).astype(np.float32)
    return x[r::n], x[r::n].sum(axis=1, keepdims=True)


def model(seed, layers=None):
    tf.keras.utils.set_random_seed(seed + r)  # different starts: the broadcast fixes them
    return tf.keras.Sequential(layers or [tf.keras.layers.Dense(8, activation="relu", input_shape=(5,)),
                                          tf.keras.layers.Dense(1)])


for what, make_opt, passes in [
        ("SGD", lambda: tf.keras.optimizers.SGD(0.01 * n, momentum=0.9), 1),
        ("legacy Adam", lambda: tf.keras.optimizers.legacy.Adam(0.001 * n), 1),
        ("SGD, two passes", lambda: tf.keras.optimizers.SGD(0.01 * n), 2)]:
    m = model(1)
    opt = hvd.DistributedOptimizer(make_opt(), backward_passes_per_step=passes)
    m.compile(optimizer=opt, loss="mse")
    x, y = data(64)
    logs = {}

    class Record(tf.keras.callbacks.Callback):
        def on_epoch_end(self, epoch, l=None):
            logs.update(l or {})

    m.fit(x, y, batch_size=8, epochs=3, verbose=0, callbacks=[
        hvd.callbacks.BroadcastGlobalVariablesCallback(0),
        hvd.callbacks.MetricAverageCallback(),
        hvd.callbacks.LearningRateWarmupCallback(initial_lr=0.01 * n, warmup_epochs=2),
        Record()])
    check(isinstance(hvd.callbacks.MetricAverageCallback(), tf.keras.callbacks.Callback), "callback class")
    same_everywhere(m.get_weights() + [logs["loss"]], f"fit, {what}")
done("fit with the callbacks")

# Uneven step counts: 57 samples, batch 8.
m = model(2)
m.compile(optimizer=hvd.DistributedOptimizer(tf.keras.optimizers.SGD(0.01)), loss="mse")
x, y = data(57 if n > 1 else 9)
m.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[hvd.callbacks.BroadcastGlobalVariablesCallback(0)])
same_everywhere(m.get_weights(), "uneven steps")
done("uneven data")

# Mixed precision: process 1's first batch overflows float16.
tf.keras.mixed_precision.set_global_policy("mixed_float16")
try:
    m = model(3)
    m.compile(optimizer=hvd.DistributedOptimizer(tf.keras.optimizers.SGD(0.01)), loss="mse")
    x, y = data(64)
    if r == 1:
        x = x.copy()
        x[:8] *= 1e5
    m.fit(x, y, batch_size=8, epochs=1, verbose=0, callbacks=[hvd.callbacks.BroadcastGlobalVariablesCallback(0)])
    same_everywhere(m.get_weights() + [float(m.optimizer.loss_scale)], "mixed precision")
finally:
    tf.keras.mixed_precision.set_global_policy("float32")
done("mixed precision")

# SyncBatchNormalization and a custom loop.
layer = hvd.SyncBatchNormalization(momentum=0.0)
check(isinstance(layer, tf.keras.layers.Layer), "SyncBatchNormalization is a tf_keras layer")
m = model(4, [tf.keras.layers.Dense(4, input_shape=(5,)), layer, tf.keras.layers.Dense(1)])
opt = tf.keras.optimizers.SGD(0.01)
hvd.broadcast_variables(m.variables, root_rank=0)
x, y = data(32)


@tf.function
def step(xb, yb):
    with tf.GradientTape() as tape:
        loss = tf.reduce_mean((m(xb, training=True) - yb) ** 2)
    grads = hvd.DistributedGradientTape(tape).gradient(loss, m.trainable_variables)
    opt.apply_gradients(zip(grads, m.trainable_variables))


for i in range(0, len(x), 4):
    step(x[i:i + 4], y[i:i + 4])
same_everywhere(m.get_weights(), "custom loop with SyncBatchNormalization")
done("custom loop")

# The elastic state and callbacks with tf_keras (outside the launcher the
# commits stay in memory): a commit, a change, a restore.
state = hvd.elastic.TensorFlowKerasState(m, opt, batch=3)
state.commit()
before = m.get_weights() + [v.numpy() for v in opt.variables()]
for v in m.trainable_variables:
    v.assign(v + 1.0)
state.batch = 7
state.restore()
after = m.get_weights() + [v.numpy() for v in opt.variables()]
check(state.batch == 3 and all(np.array_equal(a, b) for a, b in zip(before, after)), "elastic restore")
check(isinstance(hvd.elastic.CommitStateCallback(state), tf.keras.callbacks.Callback), "elastic callback class")
done("elastic state")

# Saving and loading: tf_keras's own loader gives the plain optimizer with
# its state; the package's load_model gives it distributed.
import shutil  # noqa: E402
import tempfile  # noqa: E402

import qel_tensorflow.keras as hvd_keras  # noqa: E402

m = model(6)
m.compile(optimizer=hvd.DistributedOptimizer(tf.keras.optimizers.Adam(0.01)), loss="mse")
x, y = data(32)
m.fit(x, y, batch_size=8, epochs=1, verbose=0, callbacks=[hvd.callbacks.BroadcastGlobalVariablesCallback(0)])
folder = hvd.broadcast_object(tempfile.mkdtemp() if r == 0 else None)
path = os.path.join(folder, "model.keras")
if r == 0:
    m.save(path)
hvd.barrier(name="saved")
plain = tf.keras.models.load_model(path)
check(type(plain.optimizer).__name__ == "Adam" and not getattr(plain.optimizer, "_qel_distributed", False),
      f"plain load gives {type(plain.optimizer)}")
loaded = hvd_keras.load_model(path)
check(getattr(loaded.optimizer, "_qel_distributed", False), "load_model makes the optimizer distributed")
check(int(loaded.optimizer.iterations) == int(m.optimizer.iterations), "iterations carried over")
loaded.fit(x, y, batch_size=8, epochs=1, verbose=0)
same_everywhere(loaded.get_weights(), "after loading")
hvd.barrier(name="loaded")
if r == 0:
    shutil.rmtree(folder)
done("save and load")
