"""Elastic training with Keras fit() on scikit-learn's handwritten digits
(shipped with scikit-learn: nothing is downloaded).

    python -m qel_tensorflow.run -np 2 --min-np 1 --max-np 2 -H localhost:2 \\
        examples/elastic_keras.py

The callbacks keep the epoch and batch counters of the state and commit it
after every batch; after a restart fit() resumes the epoch at the committed
batch.
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")

import keras  # noqa: E402
import tensorflow as tf  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

import qel_tensorflow.keras as hvd  # noqa: E402

parser = argparse.ArgumentParser(description="Elastic Keras training on the digits data set")
parser.add_argument("--batch-size", type=int, default=32, help="per process")
parser.add_argument("--epochs", type=int, default=8)
args = parser.parse_args()

hvd.init()

images, labels = load_digits(return_X_y=True)
shard = tf.data.Dataset.from_tensor_slices(
    (tf.cast(images / 16.0, tf.float32), tf.cast(labels, tf.int64))).shard(hvd.size(), hvd.rank())
steps = len(images) // hvd.size() // args.batch_size


def epoch_data(epoch, done):
    """The batches of an epoch after the first `done` of them."""
    return shard.shuffle(1000, seed=epoch).batch(args.batch_size, drop_remainder=True).skip(done)


lr = 0.001
model = keras.Sequential([
    keras.Input((64,)),
    keras.layers.Dense(128, activation="relu"),
    keras.layers.Dense(10, activation="softmax"),
])
model.compile(optimizer=hvd.DistributedOptimizer(keras.optimizers.Adam(lr * hvd.size())),
              loss="sparse_categorical_crossentropy", metrics=["accuracy"])

state = hvd.elastic.KerasState(model, epoch=0, batch=0)


def on_state_reset():
    model.optimizer.learning_rate.assign(lr * hvd.size())


state.register_reset_callbacks([on_state_reset])
callbacks = [
    hvd.callbacks.MetricAverageCallback(),
    hvd.elastic.UpdateEpochStateCallback(state),
    hvd.elastic.UpdateBatchStateCallback(state),
    hvd.elastic.CommitStateCallback(state, batches_per_commit=1),
]


@hvd.elastic.run
def train(state):
    while state.epoch < args.epochs:
        done = state.batch  # batches of this epoch trained before a restart
        model.fit(epoch_data(state.epoch, done), steps_per_epoch=steps - done, shuffle=False,
                  initial_epoch=state.epoch, epochs=state.epoch + 1, callbacks=callbacks,
                  verbose=2 if hvd.rank() == 0 else 0)


train(state)
if hvd.rank() == 0:
    print(f"Trained {state.epoch} epochs", flush=True)
