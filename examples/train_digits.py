"""Data-parallel training of a small classifier on scikit-learn's handwritten
digits (shipped with scikit-learn: nothing is downloaded).

    mpirun -np 2 .venv/bin/python examples/train_digits.py            # custom loop
    mpirun -np 2 .venv/bin/python examples/train_digits.py --keras    # model.fit
    .venv/bin/python -m qel_tensorflow.run -np 2 examples/train_digits.py

Every process starts from rank 0's weights, trains on its own shard of the
training set and averages the gradients with all the others at every step.
At the end the weights of all processes are compared; the script exits with
status 1 if they differ.  --no-qel trains the same model alone without the
library (for comparison).
"""
import argparse
import os
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--keras", action="store_true", help="train with model.fit")
    p.add_argument("--epochs", type=int, default=10)
    p.add_argument("--batch-size", type=int, default=32, help="per process")
    p.add_argument("--lr", type=float, default=0.1)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--no-qel", action="store_true", help="one process, without the library")
    p.add_argument("--save", help="write the final weights to this .npz file (rank 0)")
    return p.parse_args()


def load_data(seed):
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target.astype(np.int64)
    order = np.random.RandomState(seed).permutation(len(x))
    x, y = x[order], y[order]
    n_test = len(x) // 5
    return (x[n_test:], y[n_test:]), (x[:n_test], y[:n_test])


def build_model(seed):
    keras.utils.set_random_seed(seed)
    return keras.Sequential([
        keras.Input(shape=(64,)),
        keras.layers.Dense(128, activation="relu"),
        keras.layers.Dense(64, activation="relu"),
        keras.layers.Dense(10),
    ])


def main():
    args = parse_args()
    if args.no_qel:
        qel = None
        rank, size = 0, 1
    else:
        import qel_tensorflow as qel  # pylint: disable=import-outside-toplevel
        info = qel.init()
        rank, size = info.rank, info.size

    (x_train, y_train), (x_test, y_test) = load_data(args.seed)
    # Each process takes every size-th sample; all take the same number of
    # steps per epoch, since every step is a collective call.
    x_shard, y_shard = x_train[rank::size], y_train[rank::size]
    steps = (len(x_train) // size) // args.batch_size
    n_used = steps * args.batch_size
    x_shard, y_shard = x_shard[:n_used], y_shard[:n_used]

    model = build_model(args.seed + rank)  # different on purpose: the broadcast fixes it
    if qel is not None:
        qel.broadcast_variables(model.variables, root_rank=0)
    loss_fn = keras.losses.SparseCategoricalCrossentropy(from_logits=True)

    def log(msg):
        if rank == 0:
            print(msg, flush=True)

    log(f"training on {size} process(es): {len(x_train)} samples, {n_used} per process, "
        f"{steps} steps per epoch, batch {args.batch_size} per process")

    if args.keras:
        optimizer = keras.optimizers.SGD(args.lr)
        callbacks = []
        if qel is not None:
            optimizer = qel.DistributedOptimizer(optimizer)
            callbacks += [qel.callbacks.BroadcastGlobalVariablesCallback(0),
                          qel.callbacks.MetricAverageCallback()]
        model.compile(optimizer=optimizer, loss=loss_fn, metrics=["accuracy"])
        callbacks.append(EpochLine(log, n_used * size))
        model.fit(x_shard, y_shard, batch_size=args.batch_size, epochs=args.epochs,
                  shuffle=False, verbose=0, callbacks=callbacks)
    else:
        optimizer = keras.optimizers.SGD(args.lr)
        optimizer.build(model.trainable_variables)

        @tf.function
        def train_step(x, y):
            with tf.GradientTape() as tape:
                logits = model(x, training=True)
                loss = loss_fn(y, logits)
            if qel is not None:
                tape = qel.DistributedGradientTape(tape)
            grads = tape.gradient(loss, model.trainable_variables)
            optimizer.apply_gradients(zip(grads, model.trainable_variables))
            correct = tf.reduce_sum(tf.cast(tf.equal(tf.argmax(logits, 1), y), tf.float32))
            return loss, correct

        data = tf.data.Dataset.from_tensor_slices((x_shard, y_shard)).batch(
            args.batch_size, drop_remainder=True)
        for epoch in range(args.epochs):
            start = time.perf_counter()
            total_loss, total_correct = 0.0, 0.0
            for x, y in data:
                loss, correct = train_step(x, y)
                total_loss += float(loss)
                total_correct += float(correct)
            stats = np.array([total_loss / steps, total_correct / n_used], np.float32)
            if qel is not None:
                stats = qel.allreduce(stats).numpy()  # the average
            elapsed = time.perf_counter() - start
            log(f"epoch {epoch + 1:3d}/{args.epochs}  loss {stats[0]:.4f}  accuracy {stats[1]:.4f}  "
                f"{n_used * size / elapsed:9.0f} samples/s  {elapsed:.2f} s")

    logits = model(x_test, training=False)
    test_acc = float(np.mean(np.argmax(logits.numpy(), 1) == y_test))
    log(f"test accuracy {test_acc:.4f} ({len(x_test)} samples)")

    status = 0
    if qel is not None:
        # Every process compares its weights with rank 0's.
        diffs = [float(tf.reduce_max(tf.abs(v - qel.broadcast(v))))
                 for v in model.variables if tf.as_dtype(v.dtype).is_floating]
        largest = qel.allreduce(tf.constant([max(diffs)], tf.float32), op=qel.Sum).numpy()[0]
        log(f"largest weight difference between processes: {largest:.3g}")
        if largest != 0.0:
            log("ERROR: the processes' weights differ")
            status = 1
    if args.save and rank == 0:
        np.savez(args.save, *[v.numpy() for v in model.variables], test_acc=test_acc)
    sys.exit(status)


class EpochLine(keras.callbacks.Callback):
    """One line per epoch with loss, accuracy and samples per second."""

    def __init__(self, log, samples):
        super().__init__()
        self._log, self._samples, self._start = log, samples, 0.0

    def on_epoch_begin(self, epoch, logs=None):
        self._start = time.perf_counter()

    def on_epoch_end(self, epoch, logs=None):
        elapsed = time.perf_counter() - self._start
        logs = logs or {}
        self._log(f"epoch {epoch + 1:3d}/{self.params['epochs']}  loss {logs.get('loss', 0):.4f}  "
                  f"accuracy {logs.get('accuracy', 0):.4f}  {self._samples / elapsed:9.0f} samples/s  "
                  f"{elapsed:.2f} s")


if __name__ == "__main__":
    main()
