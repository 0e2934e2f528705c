"""Keras 3 save and load beside DistributedOptimizer.  Usage:
keras_saving_job.py <dir>

Every process trains a small model with a DistributedOptimizer; rank 0
saves it to <dir>/model.keras.  Then every process loads it with
keras.models.load_model (the plain optimizer, its state and the loss) and
with qel_tensorflow.keras.load_model (the optimizer distributed, the same
state), and trains on with the latter; a child process without the package
loads the file too.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

import qel_tensorflow as qel  # noqa: E402
import qel_tensorflow.keras as qel_keras  # noqa: E402
from common import check, done  # noqa: E402

path = os.path.join(sys.argv[1], "model.keras")
info = qel.init()
x = np.random.RandomState(info.rank).normal(size=(32, 4)).astype("float32")
y = x.sum(axis=1, keepdims=True)


def fit(model):
    model.fit(x, y, batch_size=8, epochs=1, verbose=0)


model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(1)])
model.compile(optimizer=qel.DistributedOptimizer(keras.optimizers.Adam(0.01)), loss="mse")
qel.broadcast_variables(model.variables)
fit(model)
iterations = int(model.optimizer.iterations)
if info.rank == 0:
    model.save(path)
qel.barrier(name="saved")
done("saved")

# Keras's own loader: the plain optimizer, compiled, with its state.
plain = keras.models.load_model(path)
check(type(plain.optimizer) is keras.optimizers.Adam, f"loaded {type(plain.optimizer)}")
check(int(plain.optimizer.iterations) == iterations, f"iterations {int(plain.optimizer.iterations)}")
check(plain.loss == "mse", f"loss {plain.loss!r}")
for a, b in zip(plain.optimizer.variables, model.optimizer.variables):
    check(np.array_equal(a.numpy(), b.numpy()), f"optimizer variable {a.path}")
done("keras.models.load_model")

# The package's loader: distributed, the same state, and it trains on alike
# on every process.
loaded = qel_keras.load_model(path)
check(getattr(loaded.optimizer, "_qel_distributed", False), "the optimizer is not distributed")
check(isinstance(loaded.optimizer, keras.optimizers.Adam), f"{type(loaded.optimizer).__mro__}")
for a, b in zip(loaded.optimizer.variables, model.optimizer.variables):
    check(np.array_equal(a.numpy(), b.numpy()), f"carried over: {a.path}")
fit(loaded)
check(int(loaded.optimizer.iterations) == iterations + 4, f"{int(loaded.optimizer.iterations)}")
weights = np.concatenate([w.numpy().ravel() for w in loaded.weights])
first = qel.broadcast(tf.constant(weights), 0, name="weights")
check(np.array_equal(weights, first.numpy()), "the processes' weights differ after fit")
done("qel_tensorflow.keras.load_model")

# Without the package at all.
if info.rank == 0:
    child = subprocess.run(
        [sys.executable, "-c",
         "import sys, keras; m = keras.models.load_model(sys.argv[1]); "
         "print('CHILD', type(m.optimizer).__name__, int(m.optimizer.iterations), m.loss, "
         "'qel_tensorflow' in sys.modules)", path],
        capture_output=True, text=True, timeout=120,
        env={k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))})
    check(f"CHILD Adam {iterations} mse False" in child.stdout, child.stdout + child.stderr[-3000:])
    done("loaded without the package")
