"""Sharded optimizer state beside the unsharded optimizer: Adam on an MLP of
about 55 M parameters, synthetic data, a tf.function train step.

Prints one JSON line: median step time and the peak resident memory
(ru_maxrss) of every process, and the optimizer state's bytes per process.
bench/run.py runs it at 1, 2 and 3 processes, sharded beside unsharded,
interleaved and repeated (bench/run.py --only=shard for these rows alone).

  mpirun -np P python bench/shard_bench.py --sharded=0|1 [--steps=N] [--batch=B]
"""
import argparse
import statistics
import time

from benchlib import emit, load_qel, peak_rss_bytes

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

INPUT, HIDDEN, LAYERS = 1024, 4096, 4  # 4.2 M + 3 x 16.8 M + 4 K parameters


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sharded", type=int, default=1)
    p.add_argument("--steps", type=int, default=6)
    p.add_argument("--batch", type=int, default=32)
    args = p.parse_args()
    qel = load_qel()
    import keras  # pylint: disable=import-outside-toplevel
    tf.config.threading.set_intra_op_parallelism_threads(1)
    info = qel.init()
    keras.utils.set_random_seed(1)
    model = keras.Sequential([keras.Input((INPUT,))]
                             + [keras.layers.Dense(HIDDEN, activation="relu")
                                for _ in range(LAYERS)] + [keras.layers.Dense(1)])
    optimizer = qel.DistributedOptimizer(keras.optimizers.Adam(1e-4),
                                         shard_optimizer_state=bool(args.sharded))
    optimizer.build(model.trainable_variables)
    rng = np.random.RandomState(info.rank)
    x = tf.constant(rng.normal(size=[args.batch, INPUT]).astype(np.float32))
    y = tf.constant(rng.normal(size=[args.batch, 1]).astype(np.float32))

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(tf.square(model(x) - y))
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))
        return loss

    times = []
    for _ in range(args.steps + 1):
        start = time.perf_counter()
        step().numpy()
        times.append(time.perf_counter() - start)
    box = getattr(optimizer, "_qel_box", None)
    variables = box.shards.inner.variables if box else optimizer.variables
    state = sum(int(np.prod(v.shape)) * 4 for v in variables)
    rss = qel.allgather(tf.constant([peak_rss_bytes()], tf.int64), name="rss").numpy().tolist()
    states = qel.allgather(tf.constant([state], tf.int64), name="state").numpy().tolist()
    if info.rank == 0:
        emit(bench="shard", np=info.size, sharded=bool(args.sharded), step_s=statistics.median(times[1:]),
             peak_rss=rss, state_bytes=states,
             parameters=sum(int(np.prod(v.shape)) for v in model.trainable_variables))


if __name__ == "__main__":
    main()
