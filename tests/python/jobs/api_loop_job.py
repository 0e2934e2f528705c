"""A custom training loop in the style of the field's common data-parallel
API: DistributedGradientTape with fp16 compression and a broadcast of model
and optimizer variables after the first batch, chosen by a Python bool (so
the step is traced twice).  Ends with identical weights on every process.
Started by the package's launcher."""
import sys

import linebuf  # noqa: F401  (one write per printed line)

import numpy as np
import tensorflow as tf

import keras
import qel_tensorflow as hvd

hvd.init()
r, n = hvd.rank(), hvd.size()
keras.utils.set_random_seed(7 + r)  # a different start on purpose

model = keras.Sequential([keras.Input(shape=(5,)), keras.layers.Dense(8, activation="tanh"),
                          keras.layers.Dense(1)])
loss = keras.losses.MeanSquaredError()
opt = keras.optimizers.Adam(0.01 * hvd.size())
rng = np.random.RandomState(r)
data = tf.data.Dataset.from_tensor_slices(
    (rng.normal(size=[40, 5]).astype(np.float32), rng.normal(size=[40, 1]).astype(np.float32))
).batch(8)


@tf.function
def training_step(images, labels, first_batch):
    with tf.GradientTape() as tape:
        probs = model(images, training=True)
        loss_value = loss(labels, probs)
    tape = hvd.DistributedGradientTape(tape, compression=hvd.Compression.fp16)
    grads = tape.gradient(loss_value, model.trainable_variables)
    opt.apply_gradients(zip(grads, model.trainable_variables))
    # Broadcast after the first gradient step, once the optimizer's
    # variables exist.
    if first_batch:
        hvd.broadcast_variables(model.variables, root_rank=0)
        hvd.broadcast_variables(opt.variables, root_rank=0)
    return loss_value


for epoch in range(2):
    for batch, (images, labels) in enumerate(data):
        loss_value = training_step(images, labels, epoch == 0 and batch == 0)
    if hvd.rank() == 0:
        print(f"epoch {epoch} loss {float(loss_value):.4f}", flush=True)

diffs = [float(tf.reduce_max(tf.abs(v - hvd.broadcast(v, 0))))
         for v in model.variables + opt.variables if tf.as_dtype(v.dtype).is_floating]
largest = hvd.allreduce(tf.constant(max(diffs)), op=hvd.Sum).numpy()
print(f"rank {r}: largest weight difference {largest}", flush=True)
sys.exit(0 if largest == 0 else 1)
