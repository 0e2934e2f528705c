"""A Keras fit program in the style of the field's common data-parallel API:
a lazily built Sequential model (each rank starts from its own random
weights), DistributedOptimizer with backward_passes_per_step=2 and the
default jit_compile, and the four callbacks.  Checks: identical weights on
every process, averaged epoch logs, the learning rates of warm-up and
schedule, the momentum correction, "auto" XLA switched off, and gradients
in several buckets training as in one."""
import sys

import numpy as np

from common import check, done, tf

import keras  # noqa: E402
import qel_tensorflow.keras as hvd  # noqa: E402

hvd.init()
r, n = hvd.rank(), hvd.size()
STEPS, EPOCHS, WARMUP, BATCH, PASSES = 4, 4, 2, 8, 2
LR = 0.05 * n

keras.utils.set_random_seed(100 + r)  # a different start on purpose
rng = np.random.RandomState(r)
x = rng.normal(size=[STEPS * BATCH, 6]).astype(np.float32)
y = (x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 1)

model = keras.Sequential([keras.layers.Dense(16, activation="relu"), keras.layers.Dense(3)])
opt = hvd.DistributedOptimizer(keras.optimizers.SGD(LR, momentum=0.9),
                               backward_passes_per_step=PASSES)
model.compile(optimizer=opt, metrics=["accuracy"],
              loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
check(not model.jit_compile, "jit_compile")


class Record(keras.callbacks.Callback):
    """Learning rate per batch; the epoch logs before and after averaging."""

    def __init__(self, logs_into):
        super().__init__()
        self.logs_into, self.lrs = logs_into, []

    def on_train_batch_begin(self, batch, logs=None):
        self.lrs.append(float(self.model.optimizer.learning_rate.numpy()))

    def on_epoch_end(self, epoch, logs=None):
        self.logs_into.append(dict(logs))


raw, averaged = [], []
broadcast = hvd.callbacks.BroadcastGlobalVariablesCallback(0)
record = Record(averaged)
callbacks = [
    broadcast,
    Record(raw),
    hvd.callbacks.MetricAverageCallback(),
    hvd.callbacks.LearningRateWarmupCallback(initial_lr=LR, warmup_epochs=WARMUP, verbose=1),
    hvd.callbacks.LearningRateScheduleCallback(initial_lr=LR, multiplier=0.5,
                                               start_epoch=WARMUP + 1),
    record,
]
model.fit(x, y, batch_size=BATCH, epochs=EPOCHS, shuffle=False, verbose=0, callbacks=callbacks)
check(broadcast.broadcast_done, "broadcast done")

# Identical weights and optimizer state everywhere (they started different).
for v in model.variables + opt.variables:
    value = tf.convert_to_tensor(v)
    check(np.array_equal(value.numpy(), hvd.broadcast(value, 0).numpy()), f"{v.path} differs")
check(int(opt.iterations.numpy()) == EPOCHS * STEPS // PASSES, f"iterations {opt.iterations}")
done("identical weights")

# The epoch logs are averages over the processes.
for before, after in zip(raw, averaged):
    for key in ("loss", "accuracy"):
        mean = hvd.allreduce(tf.constant(before[key], tf.float64)).numpy()
        check(abs(after[key] - mean) < 1e-6, f"{key}: {after[key]} != mean {mean}")
spread = hvd.allgather(tf.constant([averaged[-1]["loss"]], tf.float64)).numpy()
check(np.all(spread == spread[0]), f"averaged loss differs: {spread}")
done("metric average")

# Warm-up: from LR/n up to LR at the last batch of epoch WARMUP-1, linearly by
# batch; then LR; then the schedule's half from epoch WARMUP+1 on.
want = []
for epoch in range(EPOCHS):
    for batch in range(STEPS):
        e = epoch + (batch + 1) / STEPS
        want.append(LR / n * (1 + e * (n - 1) / WARMUP) if epoch < WARMUP else
                    LR if epoch == WARMUP else LR * 0.5)
check(np.allclose(record.lrs, want, rtol=1e-6), f"learning rates {record.lrs} != {want}")
check(abs(want[WARMUP * STEPS - 1] - LR) < 1e-9 and
      abs(want[0] - LR / n * (1 + (n - 1) / (STEPS * WARMUP))) < 1e-9, "warm-up end points")
done("learning rates")

# Momentum correction: the velocity follows the rate (new / old).
for m in opt.momentums:
    m.assign(tf.ones_like(m))
opt.learning_rate = 0.2
warm = hvd.callbacks.LearningRateScheduleCallback(initial_lr=0.2, multiplier=0.25)
warm.set_model(model)
warm.on_epoch_begin(0)
check(abs(float(opt.learning_rate.numpy()) - 0.05) < 1e-7 and
      all(np.allclose(m.numpy(), 0.25) for m in opt.momentums), "momentum correction")
done("momentum correction")

# jit_compile="auto" where XLA would be chosen (a GPU): off with a distributed
# optimizer, untouched without one.
real_devices = tf.config.list_physical_devices


def with_a_gpu(device_type=None):
    """What TensorFlow would list on a machine with a GPU."""
    gpu = tf.config.PhysicalDevice(name="/physical_device:GPU:0", device_type="GPU")
    devices = real_devices(device_type) + ([gpu] if device_type in (None, "GPU") else [])
    return devices


for optimizer, want_jit in [(hvd.DistributedOptimizer(keras.optimizers.SGD()), False),
                            (keras.optimizers.SGD(), True)]:
    m = keras.Sequential([keras.layers.Dense(1)])
    tf.config.list_physical_devices = with_a_gpu
    try:
        m.compile(optimizer=optimizer, loss="mse")
    finally:
        tf.config.list_physical_devices = real_devices
    check(m.jit_compile is want_jit, f"jit_compile {m.jit_compile} with {optimizer}")
# An explicit jit_compile=True fails at the first step, saying what to do; a
# collective in any XLA-compiled function fails with TensorFlow's own error.
m = keras.Sequential([keras.Input((6,)), keras.layers.Dense(1)])
m.compile(optimizer=hvd.DistributedOptimizer(keras.optimizers.SGD()), loss="mse", jit_compile=True)
try:
    m.fit(x[:BATCH], x[:BATCH, :1], batch_size=BATCH, verbose=0)
    check(False, "a step compiled with XLA ran")
except RuntimeError as e:
    check("jit_compile=False" in str(e), str(e))
try:
    tf.function(hvd.allreduce, jit_compile=True)(tf.ones([2]))
    check(False, "an allreduce compiled with XLA ran")
except tf.errors.InvalidArgumentError as e:
    check("No registered 'AllReduceN' OpKernel for XLA" in str(e), str(e)[:300])
done("auto jit")

# Gradients in several buckets train exactly as in one; a bad bucket size is
# refused.
weights = []
for bucket_bytes in (200, None):  # 200: four buckets of this model's gradients
    keras.utils.set_random_seed(5)
    m = keras.Sequential([keras.Input((6,)), keras.layers.Dense(16, activation="relu"),
                          keras.layers.Dense(3)])
    m.compile(optimizer=hvd.DistributedOptimizer(keras.optimizers.SGD(0.1, momentum=0.9),
                                                 bucket_bytes=bucket_bytes),
              loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    m.fit(x, y, batch_size=BATCH, epochs=2, shuffle=False, verbose=0)
    weights.append([w.numpy() for w in m.weights])
check(all(np.array_equal(a, b) for a, b in zip(*weights)), "bucketed weights differ from one bucket")
check(all(np.array_equal(w, hvd.broadcast(w, 0).numpy()) for w in weights[0]), "weights differ")
try:
    hvd.DistributedOptimizer(keras.optimizers.SGD(), bucket_bytes=-1)
    check(False, "bucket_bytes=-1 accepted")
except ValueError as e:
    check("bucket_bytes" in str(e), str(e))
done("buckets")
sys.stdout.flush()
