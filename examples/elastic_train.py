"""Elastic training of a small classifier on scikit-learn's handwritten digits
(shipped with scikit-learn: nothing is downloaded), written like the elastic
TensorFlow 2 example of the most used data-parallel API: only its import
line differs.

    python -m qel_tensorflow.run -np 2 --min-np 1 --max-np 2 -H localhost:2 \\
        examples/elastic_train.py
    python -m qel_tensorflow.run -np 4 --min-np 2 --max-np 8 \\
        --host-discovery-script ./discover_hosts.sh examples/elastic_train.py

The state (model, optimizer and the batch counter) is committed after every
batch.  Kill a process (kill -9) and the launcher starts the job again on
the hosts available: every process resumes from the last commit.
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")

import tensorflow as tf  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

import qel_tensorflow as hvd  # noqa: E402

parser = argparse.ArgumentParser(description="Elastic training on the digits data set")
parser.add_argument("--batch-size", type=int, default=32, help="per process")
parser.add_argument("--batches", type=int, default=600, help="batches to train in all")
args = parser.parse_args()

hvd.init()  # binds this process's GPU, if it has one

images, labels = load_digits(return_X_y=True)
dataset = tf.data.Dataset.from_tensor_slices(
    (tf.cast(images / 16.0, tf.float32), tf.cast(labels, tf.int64)))
# Each process trains on its own shard.
dataset = dataset.shard(hvd.size(), hvd.rank()).repeat().shuffle(1000, seed=1234) \
    .batch(args.batch_size)

model = tf.keras.Sequential([
    tf.keras.Input((64,)),
    tf.keras.layers.Dense(128, activation="relu"),
    tf.keras.layers.Dropout(0.25),
    tf.keras.layers.Dense(10, activation="softmax"),
])
loss = tf.losses.SparseCategoricalCrossentropy()

# The learning rate grows with the number of processes.
lr = 0.001
opt = tf.optimizers.Adam(lr * hvd.size())


@tf.function
def training_step(images, labels, allreduce=True):
    with tf.GradientTape() as tape:
        probs = model(images, training=True)
        loss_value = loss(labels, probs)
    if allreduce:
        tape = hvd.DistributedGradientTape(tape)
    grads = tape.gradient(loss_value, model.trainable_variables)
    opt.apply_gradients(zip(grads, model.trainable_variables))
    return loss_value


# Create the optimizer's variables, so that the state holds them from the start.
for images, labels in dataset.take(1):
    training_step(images, labels, allreduce=False)


@hvd.elastic.run
def train(state):
    # state.batch: the batches done, by every process together.
    for images, labels in dataset.skip(state.batch).take(args.batches - state.batch):
        loss_value = training_step(images, labels)
        state.batch += 1
        if state.batch % 10 == 0 and hvd.rank() == 0:
            print(f"Step #{state.batch}\tLoss: {float(loss_value):.6f}\t({hvd.size()} processes)",
                  flush=True)
        state.commit()  # after every batch


def on_state_reset():
    # The job was started again, maybe with another number of processes.
    opt.learning_rate.assign(lr * hvd.size())


state = hvd.elastic.TensorFlowKerasState(model, opt, batch=0)
state.register_reset_callbacks([on_state_reset])
train(state)
if hvd.rank() == 0:
    print(f"Trained {state.batch} batches", flush=True)
