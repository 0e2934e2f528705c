"""The op library's collectives as a TensorFlow program calls them, under
mpirun: one tf.function call per step, float32, for every size:

  allreduce_n_16  AllReduceN (op "sum") of 16 tensors that total the size
  allreduce_n_1   AllReduceN of one tensor of the size
  allreduce_n_1_adasum  AllReduceN (op "adasum") of one tensor
  allreduce_n_1_set  AllReduceN of one tensor on a process set of ranks 0
                  and 1 (named in --ops only; a job of 4 processes, the
                  others idle meanwhile): reported as np 2, beside the
                  2-process job's allreduce_n_1
  allreduce       the base AllReduce op
  bcast           Bcast
  tf_call_16      the same call with 16 tensors and tf.identity instead of a
                  collective: what TensorFlow's call itself costs
  handoff         allreduce_n_16 and tf_call_16 at 4 KiB in turn (rounds of
                  10 calls each, interleaved): the median of each and what
                  AllReduceN adds to the bare call
  idle_cpu        afterwards, the CPU a process uses while its AllReduceN
                  kernels exist but none runs (share of one core: rank 0's,
                  which looks every 100 ms, and the mean over the processes)
  tf_wait_cpu     the CPU seconds per second that rank 0 uses while it waits
                  in the package's barrier(), broadcast() and allreduce()
                  for the last process, which sleeps --wait seconds first
                  (each three times, interleaved; the median)

Rank 0 prints one JSON line per op and size (its own timings; the
collective keeps the ranks in step).

  mpirun -np 2 python bench/tf_bench.py --sizes=4096,1048576 [--budget=S]
"""
import argparse
import gc
import statistics
import time

from benchlib import emit, load_qel, parse_sizes, time_calls

import tensorflow as tf  # noqa: E402  (after benchlib's environment)

PARTS = 16
HANDOFF_BYTES = 4096


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", type=parse_sizes, required=True, help="bytes, comma separated")
    p.add_argument("--budget", type=float, default=1.0, help="seconds per op and size, roughly")
    p.add_argument("--min-reps", type=int, default=10)
    p.add_argument("--max-reps", type=int, default=300)
    p.add_argument("--warmup", type=int, default=3)
    p.add_argument("--ops", help="comma-separated subset of the ops above")
    p.add_argument("--idle", type=float, default=3.0, help="seconds of the idle measurement (0: none)")
    p.add_argument("--wait", type=float, default=2.0,
                   help="seconds the last process sleeps before each tf_wait_cpu call (0: none)")
    p.add_argument("--suffix", default="", help="appended to the op names of the output")
    a = p.parse_args()

    qel = load_qel()
    info = qel.init()
    ops = qel.ops()
    one = [tf.TensorSpec([None], tf.float32)]

    def agree(seconds):  # the mean over the processes
        return float(qel.allreduce(tf.constant([seconds], tf.float32), average=True)[0])

    # One function per op, built once; its kernel serves every size (the
    # shapes may change from call to call).  Each AllReduceN function is
    # dropped before the next op runs: a kernel left behind would have to run
    # in every later step.
    # Process r contributes r + 1 everywhere; the value each op must give.
    total = info.size * (info.size + 1) / 2
    benches = [
        ("tf_call_16", PARTS, info.rank + 1.0, lambda: tf.function(
            lambda *xs: [tf.identity(x) for x in xs], input_signature=one * PARTS)),
        ("allreduce", 1, total, lambda: tf.function(lambda x: ops.all_reduce(input=x), input_signature=one)),
        ("bcast", 1, 1.0, lambda: tf.function(lambda x: ops.bcast(input=x), input_signature=one)),
        ("allreduce_n_1", 1, total, lambda: tf.function(
            lambda x: ops.all_reduce_n(input=[x], op="sum"), input_signature=one)),
        ("allreduce_n_16", PARTS, total, lambda: tf.function(
            lambda *xs: ops.all_reduce_n(input=list(xs), op="sum"), input_signature=one * PARTS)),
        # Equal vectors: Adasum gives their average.
        ("allreduce_n_1_adasum", 1, total / info.size, lambda: tf.function(
            lambda x: ops.all_reduce_n(input=[x], op="adasum"), input_signature=one)),
    ]
    if a.ops:
        benches = [b for b in benches if b[0] in a.ops.split(",")]
    if a.ops and "allreduce_n_1_set" in a.ops.split(","):
        on_a_set(qel, ops, one, a)
    for name, parts, want, make in benches:
        fn = make()
        for nbytes in a.sizes:
            count = nbytes // 4
            xs = [tf.fill([count // parts], float(info.rank + 1)) for _ in range(parts)]
            med, best, reps = time_calls(fn, xs, a.warmup, a.budget, a.min_reps, a.max_reps, agree)
            got = tf.nest.flatten(fn(*xs))
            if any(float(t[-1]) != want for t in got):
                raise RuntimeError(f"{name} at {nbytes} bytes gave {float(got[0][-1])}, want {want}")
            if info.rank == 0:
                emit(bench="tf", np=info.size, op=name + a.suffix, bytes=nbytes, reps=reps, median_s=med,
                     min_s=best)
            del xs
        del fn
        gc.collect()

    if not a.ops or "handoff" in a.ops.split(","):
        handoff(info, ops, one)

    if a.idle > 0 and (not a.ops or "idle_cpu" in a.ops.split(",")):
        fn = tf.function(lambda x: ops.all_reduce_n(input=[x], op="sum"), input_signature=one)
        fn(tf.ones([4]))
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(a.idle)
        share = (time.process_time() - cpu) / (time.monotonic() - wall)
        mean = agree(share)
        if info.rank == 0:
            emit(bench="tf", np=info.size, op="idle_cpu", bytes=0, reps=1, median_s=0, min_s=0,
                 cpu_share=share, cpu_share_mean=mean)

    if a.wait > 0 and info.size > 1 and (not a.ops or "tf_wait_cpu" in a.ops.split(",")):
        waits = {"barrier": lambda: qel.barrier(name="wait_barrier"),
                 "broadcast": lambda: qel.broadcast(tf.ones([1024]), 0, name="wait_bcast"),
                 "allreduce": lambda: qel.allreduce(tf.ones([1024]), name="wait_sum")}
        shares = {what: [] for what in waits}
        for _ in range(3):
            for what, fn in waits.items():
                fn()  # in step: every process starts the wait together
                if info.rank == info.size - 1:
                    time.sleep(a.wait)
                cpu, wall = time.process_time(), time.monotonic()
                fn()
                shares[what].append((time.process_time() - cpu) / (time.monotonic() - wall))
        if info.rank == 0:
            for what, values in shares.items():
                emit(bench="tf", np=info.size, op="tf_wait_cpu", what=what, bytes=0, reps=len(values),
                     median_s=0, min_s=0, cpu_share=sorted(values)[len(values) // 2], late_s=a.wait)


def on_a_set(qel, ops, one, a):
    """allreduce_n_1 on the process set of ranks 0 and 1 of a larger job."""
    pair = qel.add_process_set([0, 1])
    if pair.included():
        fn = tf.function(lambda x: ops.all_reduce_n(input=[x], op="sum",
                                                   process_set_id=pair.process_set_id),
                         input_signature=one)

        def agree(seconds):
            return float(qel.allreduce(tf.constant([seconds], tf.float32), process_set=pair)[0])

        for nbytes in a.sizes:
            x = tf.fill([nbytes // 4], float(qel.rank() + 1))
            med, best, reps = time_calls(fn, [x], a.warmup, a.budget, a.min_reps, a.max_reps, agree)
            if float(fn(x)[0][-1]) != 3.0:
                raise RuntimeError(f"allreduce_n_1_set at {nbytes} bytes gave {float(fn(x)[0][-1])}")
            if qel.rank() == 0:
                emit(bench="tf", np=2, op="allreduce_n_1_set" + a.suffix, bytes=nbytes, reps=reps,
                     median_s=med, min_s=best, job_np=qel.size())
    qel.barrier(name="set_done")


def handoff(info, ops, one, rounds=30, calls=10):
    """What AllReduceN of 16 small tensors adds to a bare call of the same
    function shape, measured in turn so that both see the same machine."""
    xs = [tf.fill([HANDOFF_BYTES // 4 // PARTS], float(info.rank + 1)) for _ in range(PARTS)]
    fns = {"tf_call_16": tf.function(lambda *xs: [tf.identity(x) for x in xs], input_signature=one * PARTS),
           "allreduce_n_16": tf.function(lambda *xs: ops.all_reduce_n(input=list(xs), op="sum"),
                                         input_signature=one * PARTS)}
    times = {name: [] for name in fns}
    for fn in fns.values():
        for _ in range(5):
            fn(*xs)
    for _ in range(rounds):
        for name, fn in fns.items():
            for _ in range(calls):
                t0 = time.perf_counter()
                fn(*xs)
                times[name].append(time.perf_counter() - t0)
    med = {name: statistics.median(v) for name, v in times.items()}
    if info.rank == 0:
        emit(bench="tf", np=info.size, op="handoff", bytes=HANDOFF_BYTES, reps=rounds * calls,
             median_s=med["allreduce_n_16"] - med["tf_call_16"],
             min_s=min(times["allreduce_n_16"]) - min(times["tf_call_16"]),
             call_s=med["tf_call_16"], allreduce_n_16_s=med["allreduce_n_16"])


if __name__ == "__main__":
    main()
