"""TensorFlow's own cross-process all-reduce, the one a user would pick
instead of the library: tf.distribute.MultiWorkerMirroredStrategy with ring
communication, two worker processes on localhost (no mpirun).  Each step is
one call of a tf.function whose replica function sums one float32 tensor of
the size across the workers (replica_ctx.all_reduce, SUM).

  python bench/mwms_bench.py --sizes=4096,1048576 [--workers=2] [--budget=S]

The script starts the workers itself and prints worker 0's JSON lines.
"""
import argparse
import os

from benchlib import emit, mwms_strategy, parse_sizes, run_workers, time_calls


def worker(a):
    import tensorflow as tf  # pylint: disable=import-outside-toplevel
    strategy = mwms_strategy()
    n = strategy.num_replicas_in_sync
    task = strategy.cluster_resolver.task_id

    def reducer(op):
        # tf.identity places the value on the replica's device (the function
        # argument has none), which the strategy reduces to.
        return lambda x: tf.distribute.get_replica_context().all_reduce(op, tf.identity(x))

    @tf.function(input_signature=[tf.TensorSpec([None], tf.float32)])
    def step(x):
        return strategy.run(reducer(tf.distribute.ReduceOp.SUM), args=(x,))

    @tf.function(input_signature=[tf.TensorSpec([1], tf.float32)])
    def mean(x):
        return strategy.run(reducer(tf.distribute.ReduceOp.MEAN), args=(x,))

    def agree(seconds):
        return float(mean(tf.constant([seconds], tf.float32))[0])

    for nbytes in a.sizes:
        x = tf.fill([nbytes // 4], float(task + 1))
        med, best, reps = time_calls(step, [x], a.warmup, a.budget, a.min_reps, a.max_reps, agree)
        got = float(step(x)[-1])
        if got != n * (n + 1) / 2:
            raise RuntimeError(f"all-reduce of {nbytes} bytes gave {got}, want {n * (n + 1) / 2}")
        if task == 0:
            emit(bench="mwms", np=n, op="mwms_allreduce", bytes=nbytes, reps=reps, median_s=med, min_s=best)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", type=parse_sizes, required=True, help="bytes, comma separated")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--budget", type=float, default=1.0, help="seconds per size, roughly")
    p.add_argument("--min-reps", type=int, default=10)
    p.add_argument("--max-reps", type=int, default=300)
    p.add_argument("--warmup", type=int, default=3)
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    a, rest = p.parse_known_args()
    if a.worker is not None:
        worker(a)
        return 0
    args = [f"--sizes={','.join(map(str, a.sizes))}", f"--budget={a.budget}", f"--min-reps={a.min_reps}",
            f"--max-reps={a.max_reps}", f"--warmup={a.warmup}", *rest]
    return run_workers(os.path.abspath(__file__), a.workers, args, a.timeout)


if __name__ == "__main__":
    raise SystemExit(main())
