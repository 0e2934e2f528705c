"""A seeded elastic training program (custom loop, TensorFlowKerasState,
a commit after every batch) for the elastic launcher, with faults that
happen once each (a marker file in --marks remembers them):

  --kill-at E:B        rank 1 dies of SIGKILL after the step of batch B of
                       epoch E, before that batch is committed;
  --fail-commit-at E:B rank 0 (this host's writer of commits) dies of
                       SIGKILL halfway through writing the commit of that
                       batch.

--host-per-rank makes every process act as a host of its own, which keeps
its own commits.  --epochs and --sleep (seconds per batch) make it last
long enough for changes of hosts.

At the end every process compares its variables with rank 0's, and rank 0
writes every model and optimizer variable to --out.
"""
import argparse
import os
import signal
import socket
import time

import linebuf  # noqa: F401  (one write per printed line)

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402

import qel_tensorflow as qel  # noqa: E402
from qel_tensorflow.elastic import _state, _store  # noqa: E402

STEPS, BATCH, LR = 6, 16, 0.01


def point(text):
    return tuple(int(x) for x in text.split(":")) if text else None


def once(marks, name):
    """True the first time a fault is reached in the whole elastic job."""
    path = os.path.join(marks, name)
    if os.path.exists(path):
        return False
    open(path, "w").close()
    return True


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def fail_next_commit_halfway():
    """The next commit written on this process dies after its first array."""
    copy = _store._as_bytes
    arrays = []

    def dying(array):
        arrays.append(array)
        if len(arrays) == 2:
            die()
        return copy(array)

    _store._as_bytes = dying


def batch_of(epoch, batch, rank, size):
    rs = np.random.RandomState(1000 * epoch + batch)
    x = rs.normal(size=(BATCH * size, 12)).astype("float32")
    y = (x[:, :3].sum(axis=1) > 0).astype("int64")
    return x[rank::size], y[rank::size]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--marks", required=True)
    p.add_argument("--kill-at", type=point)
    p.add_argument("--fail-commit-at", type=point)
    p.add_argument("--host-per-rank", action="store_true")
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--sleep", type=float, default=0.0)
    args = p.parse_args()

    info = qel.init()
    if args.host_per_rank:
        socket.gethostname = lambda: f"host{info.rank}"
        _state.local_rank = lambda: 0
    keras.utils.set_random_seed(7)
    model = keras.Sequential([keras.Input((12,)), keras.layers.Dense(32, activation="relu"),
                              keras.layers.Dropout(0.2), keras.layers.Dense(2)])
    optimizer = keras.optimizers.Adam(LR * info.size)
    loss_fn = keras.losses.SparseCategoricalCrossentropy(from_logits=True)

    @tf.function
    def step(x, y):
        with tf.GradientTape() as tape:
            loss = loss_fn(y, model(x, training=True))
        tape = qel.DistributedGradientTape(tape)
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))
        return loss

    state = qel.elastic.TensorFlowKerasState(model, optimizer, epoch=0, batch=0)

    def on_reset():
        optimizer.learning_rate.assign(LR * qel.size())
        if info.rank == 0:
            print(f"RESET size={qel.size()} epoch={state.epoch} batch={state.batch}", flush=True)

    state.register_reset_callbacks([on_reset])

    @qel.elastic.run
    def train(state):
        while state.epoch < args.epochs:
            while state.batch < STEPS:
                here = (state.epoch, state.batch)
                step(*batch_of(*here, info.rank, info.size))
                if here == args.kill_at and info.rank == 1 and once(args.marks, "kill"):
                    die()
                if here == args.fail_commit_at and info.rank == 0 and once(args.marks, "commit"):
                    fail_next_commit_halfway()
                state.batch += 1
                if info.rank == 0:
                    print(f"STEP {here[0]}:{here[1]} of {qel.size()} processes", flush=True)
                time.sleep(args.sleep)
                state.commit()
            state.epoch, state.batch = state.epoch + 1, 0
            state.commit()

    train(state)
    variables = state._variables()
    same = all(np.asarray(qel.broadcast(v, 0)).tobytes() == np.asarray(v).tobytes()
               for v in variables)
    print(f"{'SAME' if same else 'DIFFERENT'} WEIGHTS rank {info.rank}", flush=True)
    # restore() on every process: the writer's commit of this host.
    final = [np.asarray(v).tobytes() for v in variables]
    for v in variables:
        v.assign(tf.zeros_like(v))
    state.batch = -1
    state.restore()
    back = [np.asarray(v).tobytes() for v in variables] == final and state.batch == 0
    print(f"{'RESTORED' if back else 'NOT RESTORED'} rank {info.rank}", flush=True)
    if info.rank == 0:
        np.savez(args.out, *[np.asarray(v) for v in variables])
        print("TRAINED", flush=True)


if __name__ == "__main__":
    main()
