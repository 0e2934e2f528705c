"""Training throughput and memory: an MLP of about 10.5 M parameters on
synthetic data, one compute thread per process, plain SGD.

  --mode=qel    under mpirun: gradients averaged by qel.DistributedGradientTape
                inside a tf.function, in buckets of --bucket-bytes (default:
                the package's; 0: one fused AllReduceN per step)
  --mode=plain  one process, without the library
  --mode=mwms   tf.distribute.MultiWorkerMirroredStrategy (ring), --workers
                processes on localhost started by this script

Prints one JSON line: median step time, samples per second over all
processes, the peak resident memory (ru_maxrss) of every process and the
size of the gradients.

  mpirun -np 2 python bench/train_bench.py --mode=qel [--steps=N] [--batch=B]
      [--bucket-bytes=B]
"""
import argparse
import os
import statistics
import time

from benchlib import emit, load_qel, mwms_strategy, peak_rss_bytes, run_workers

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

INPUT, HIDDEN, LAYERS, CLASSES = 1024, 2048, 3, 10


def build_model():
    import keras  # pylint: disable=import-outside-toplevel
    keras.utils.set_random_seed(1)
    layers = [keras.Input(shape=(INPUT,))]
    layers += [keras.layers.Dense(HIDDEN, activation="relu") for _ in range(LAYERS)]
    layers.append(keras.layers.Dense(CLASSES))
    return keras.Sequential(layers)


def synthetic_batch(batch, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((batch, INPUT), dtype=np.float32)
    y = rng.integers(0, CLASSES, batch).astype(np.int32)
    return tf.constant(x), tf.constant(y)


PERF_CONTROL = None  # --perf-control: perf's control fifo (bench/profile.sh)


def perf(command):
    """Switches perf's sampling on ("enable") or off ("disable")."""
    if PERF_CONTROL:
        with open(PERF_CONTROL, "w", encoding="ascii") as f:
            f.write(command + "\n")


def time_steps(step, args, warmup, steps):
    for _ in range(warmup):
        step(*args)
    times = []
    perf("enable")
    for _ in range(steps):
        t0 = time.perf_counter()
        float(step(*args))  # the loss: the step is complete
        times.append(time.perf_counter() - t0)
    perf("disable")
    return statistics.median(times)


def report(mode, n, a, params, step_s, rss, **more):
    emit(bench="train", mode=mode, np=n, batch=a.batch, params=params, grad_bytes=4 * params,
         steps=a.steps, median_step_s=step_s, samples_per_s=a.batch * n / step_s, peak_rss_bytes=rss,
         **more)


def local_training(a, qel):
    import keras  # pylint: disable=import-outside-toplevel
    rank, size = 0, 1
    if qel is not None:
        info = qel.init()
        rank, size = info.rank, info.size
    model = build_model()
    loss_fn = keras.losses.SparseCategoricalCrossentropy(from_logits=True)
    optimizer = keras.optimizers.SGD(0.01)
    optimizer.build(model.trainable_variables)
    if qel is not None:
        qel.broadcast_variables(model.variables)
        from qel_tensorflow.gradients import DEFAULT_BUCKET_BYTES  # pylint: disable=import-outside-toplevel
        bucket_bytes = DEFAULT_BUCKET_BYTES if a.bucket_bytes is None else a.bucket_bytes

    @tf.function
    def step(x, y):
        with tf.GradientTape() as tape:
            loss = loss_fn(y, model(x, training=True))
        if qel is not None:
            tape = qel.DistributedGradientTape(tape, bucket_bytes=bucket_bytes)
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))
        return loss

    step_s = time_steps(step, synthetic_batch(a.batch, rank), a.warmup, a.steps)
    rss = peak_rss_bytes()
    params = model.count_params()
    if qel is None:
        report("plain", 1, a, params, step_s, [rss])
        return
    # Every process's memory, and a check that the processes kept the same
    # weights (measured after the memory).
    mine = np.zeros(size, np.float32)
    mine[rank] = rss / 2**20
    all_rss = qel.allreduce(mine, op=qel.Sum).numpy() * 2**20
    step_s = float(qel.allreduce(tf.constant([step_s], tf.float32), average=True)[0])
    w = model.trainable_variables[1]
    if float(tf.reduce_max(tf.abs(w - qel.broadcast(w)))) != 0.0:
        raise RuntimeError("the processes' weights differ after training")
    if rank == 0:
        report("qel", size, a, params, step_s, [int(r) for r in all_rss], bucket_bytes=bucket_bytes)


def mwms_worker(a):
    import keras  # pylint: disable=import-outside-toplevel
    strategy = mwms_strategy()
    n = strategy.num_replicas_in_sync
    task = strategy.cluster_resolver.task_id
    with strategy.scope():
        model = build_model()
        optimizer = keras.optimizers.SGD(0.01)
        optimizer.build(model.trainable_variables)
    loss_fn = keras.losses.SparseCategoricalCrossentropy(from_logits=True, reduction="none")

    def replica_step(x, y):
        with tf.GradientTape() as tape:
            per_example = loss_fn(y, model(x, training=True))
            loss = tf.nn.compute_average_loss(per_example, global_batch_size=a.batch * n)
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))  # sums across workers
        return loss

    @tf.function
    def step(x, y):
        losses = strategy.run(replica_step, args=(x, y))
        return strategy.reduce(tf.distribute.ReduceOp.SUM, losses, axis=None)

    step_s = time_steps(step, synthetic_batch(a.batch, task), a.warmup, a.steps)
    if task == 0:
        report("mwms", n, a, model.count_params(), step_s, [peak_rss_bytes()])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["qel", "plain", "mwms"], required=True)
    p.add_argument("--batch", type=int, default=128, help="samples per process and step")
    p.add_argument("--steps", type=int, default=20, help="timed steps")
    p.add_argument("--warmup", type=int, default=3)
    p.add_argument("--workers", type=int, default=2, help="mwms: worker processes")
    p.add_argument("--bucket-bytes", type=int, default=None,
                   help="qel: gradient bucket size in bytes (default: the package's; 0: one bucket)")
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    p.add_argument("--perf-control", help=argparse.SUPPRESS)
    a = p.parse_args()
    global PERF_CONTROL  # pylint: disable=global-statement
    PERF_CONTROL = a.perf_control
    # One compute thread per process.
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    if a.mode == "mwms":
        if a.worker is not None:
            mwms_worker(a)
            return 0
        args = ["--mode=mwms", f"--batch={a.batch}", f"--steps={a.steps}", f"--warmup={a.warmup}"]
        return run_workers(os.path.abspath(__file__), a.workers, args, a.timeout)
    local_training(a, load_qel() if a.mode == "qel" else None)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
