"""The messages the README quotes, as a training script in the shape of its
quick start meets them.  Usage: readme_job.py <case>

  errors  the step compiled with XLA (tf.function(jit_compile=True) around
          the tape, compile(jit_compile=True) with a DistributedOptimizer),
          then an allreduce of 3 elements on process 0 and 4 on process 1
          (each error's first line is printed); then process 1 ends after
          one step and process 0 makes a second
  stall   process 1 never makes the step (it sleeps 120 s); run with
          QEL_STALL_SECONDS and QEL_STALL_ABORT_SECONDS
"""
import os
import sys
import time

import linebuf  # noqa: F401  (one write per printed line)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402

import qel_tensorflow as qel  # noqa: E402

case = sys.argv[1]
qel.init()
model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(1)])
optimizer = keras.optimizers.SGD(0.01 * qel.size())


def train_step(x, y):
    with tf.GradientTape() as tape:
        loss = tf.reduce_mean((model(x, training=True) - y) ** 2)
    tape = qel.DistributedGradientTape(tape)
    grads = tape.gradient(loss, model.trainable_variables)
    optimizer.apply_gradients(zip(grads, model.trainable_variables))
    return loss


x = np.ones((8, 4), "float32")
y = x.sum(axis=1, keepdims=True)

if case == "errors":
    try:
        tf.function(train_step, jit_compile=True)(x, y)
        print("NOT REFUSED: tf.function(jit_compile=True)")
    except tf.errors.InvalidArgumentError as e:
        print(f"XLA {type(e).__name__}: {str(e).splitlines()[0]}")
    model.compile(optimizer=qel.DistributedOptimizer(keras.optimizers.SGD(0.01)), loss="mse",
                  jit_compile=True)
    try:
        model.fit(x, y, verbose=0)
        print("NOT REFUSED: compile(jit_compile=True)")
    except RuntimeError as e:
        print(f"XLA {type(e).__name__}: {str(e).splitlines()[0]}")
    try:
        qel.allreduce(tf.ones([3 + qel.rank()]))
        print("NOT REFUSED: allreduce of different shapes")
    except tf.errors.FailedPreconditionError as e:
        print(f"MISMATCH {type(e).__name__}: {str(e).splitlines()[0]}")
    print(f"later collectives pair: {float(qel.allreduce(tf.ones([1]), op=qel.Sum)[0])}")

train_step = tf.function(train_step)
if case == "stall":
    if qel.rank() == 1:
        time.sleep(120)
        sys.exit(0)
    train_step(x, y)
    print("NOT ENDED rank 0")
else:
    train_step(x, y)
    if qel.rank() == 1:
        sys.exit(0)
    time.sleep(1)
    train_step(x, y)
    print("NOT ENDED rank 0")
