"""Elastic training, measured under the elastic launcher on this machine:

- commit: state.commit() of a 100 MiB TensorFlowState (one process, the
  commit kept in /dev/shm) against a memcpy of the same bytes into memory
  already written once (np.copyto), interleaved and repeated;
- recovery: a 2-process job (an MLP of 100 MiB of weights, a commit every
  --commit-every batches) in which rank 1 is killed with SIGKILL between
  two commits; per round, the start-up of the first job (mpirun started to
  the first batch done) and the time from the SIGKILL to the first batch
  done after the restart, and the batches lost against those done since
  the last commit.

    .venv/bin/python bench/elastic_bench.py [--rounds 3]

Prints a table and one JSON line per measurement (for bench/run.py).
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from benchlib import MARK, emit  # noqa: E402

MIB = 1 << 20
TRANSPORTS = "--mca btl self,vader,tcp --mca btl_vader_single_copy_mechanism none"


def launcher_env():
    return dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                PYTHONUNBUFFERED="1", TF_CPP_MIN_LOG_LEVEL="1", TF_ENABLE_ONEDNN_OPTS="0",
                CUDA_VISIBLE_DEVICES="", PYTHONPATH=os.path.join(ROOT, "python"))


def launcher(np_, *args):
    return [sys.executable, "-m", "qel_tensorflow.run", "-np", str(np_), "--min-np", str(np_),
            "-H", f"localhost:{np_}", "--host-cooldown", "0", "--mpi-args", TRANSPORTS,
            os.path.abspath(__file__), *map(str, args)]


# The processes of the jobs.

def start_worker():
    import tensorflow as tf  # pylint: disable=import-outside-toplevel
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    import qel_tensorflow as qel  # pylint: disable=import-outside-toplevel
    qel.init()
    return tf, qel


def commit_worker(args):
    import numpy as np  # pylint: disable=import-outside-toplevel
    tf, qel = start_worker()
    parts = 4
    n = args.state_mib * MIB // 4 // parts
    variables = [tf.Variable(tf.random.uniform([n], seed=i)) for i in range(parts)]
    state = qel.elastic.TensorFlowState(variables, batch=0)
    state.sync()
    src = np.random.default_rng(0).integers(0, 255, args.state_mib * MIB, dtype=np.uint8)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    timings = {"commit": [], "memcpy": [], "restore": []}
    for _ in range(3):
        state.commit()
    for _ in range(args.repeats):
        for op in timings:
            t0 = time.perf_counter()
            if op == "commit":
                state.batch += 1
                state.commit()
            elif op == "memcpy":
                np.copyto(dst, src)
            else:
                state.restore()
            timings[op].append(time.perf_counter() - t0)
    for op, times in timings.items():
        emit(bench="elastic", op=op, bytes=args.state_mib * MIB, median_s=statistics.median(times),
             min_s=min(times), reps=len(times))


def train_worker(args):
    import numpy as np  # pylint: disable=import-outside-toplevel
    tf, qel = start_worker()
    import keras  # pylint: disable=import-outside-toplevel
    keras.utils.set_random_seed(1)
    width = 4096
    model = keras.Sequential([keras.Input((1024,)), keras.layers.Dense(width, activation="relu"),
                              keras.layers.Dense(width, activation="relu"),
                              keras.layers.Dense(1024)])
    optimizer = keras.optimizers.SGD(0.001)
    x = tf.constant(np.random.default_rng(qel.rank()).normal(size=(16, 1024)).astype("float32"))

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((model(x) - x) ** 2)
        tape = qel.DistributedGradientTape(tape)
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables))

    state = qel.elastic.TensorFlowKerasState(model, optimizer, batch=0)

    @qel.elastic.run
    def train(state):
        while state.batch < args.batches:
            step()
            state.batch += 1
            if qel.rank() == 0:
                print(f"STEP {state.batch} {time.time():.6f}", flush=True)
            if state.batch % args.commit_every == 0:
                state.save()
                if qel.rank() == 0:
                    print(f"COMMITTED {state.batch}", flush=True)
                state.check_host_updates()

    train(state)


# The driver.

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def rank_pid(root, rank):
    want = b"OMPI_COMM_WORLD_RANK=%d" % rank
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    return None


def recovery_round(args):
    """One job with one SIGKILL: its start-up, recovery and lost batches."""
    proc = subprocess.Popen(launcher(2, "--worker", "train", "--batches", args.batches,
                                     "--commit-every", args.commit_every),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=launcher_env())
    lines = []  # (time, line)
    done = threading.Event()

    def read():
        for raw in proc.stdout:
            lines.append((time.time(), raw.decode(errors="replace").rstrip()))
        done.set()

    threading.Thread(target=read, daemon=True).start()
    kill_after = args.commit_every + args.commit_every // 2
    killed = None
    while not done.wait(0.01):
        steps = [int(m.group(1)) for _, l in lines for m in [re.match(r"STEP (\d+)", l)] if m]
        if killed is None and steps and steps[-1] >= kill_after:
            pid = rank_pid(proc.pid, 1)
            if pid:
                os.kill(pid, signal.SIGKILL)
                killed = time.time()
    proc.wait()
    if proc.returncode != 0 or killed is None:
        print("\n".join(l for _, l in lines[-40:]), file=sys.stderr)
        raise SystemExit(f"elastic_bench: the recovery job failed (status {proc.returncode})")
    starts = [t for t, l in lines if l.startswith("qel_tensorflow.run: mpirun ")]
    first_step = [t for t, l in lines if l.startswith("STEP ")]
    before = [(t, l) for t, l in lines if t <= killed]
    done_before = max(int(l.split()[1]) for _, l in before if l.startswith("STEP "))
    committed = max([int(l.split()[1]) for _, l in before if l.startswith("COMMITTED ")] or [0])
    resume = re.search(r"resume from commit \S+ \(held by process \d\): batch=(\d+)",
                       "\n".join(l for _, l in lines))
    after = [t for t, l in lines if t > killed and l.startswith("STEP ")]
    restart = [t for t in starts if t > killed][0]
    startup = min(t for t in first_step if t > starts[0]) - starts[0]
    restart_startup = after[0] - restart
    return dict(startup_s=startup, recovery_s=after[0] - killed, restart_startup_s=restart_startup,
                detect_s=restart - killed, lost=done_before - int(resume.group(1)),
                since_commit=done_before - committed, resumed_at=int(resume.group(1)),
                killed_after=done_before)


def run_job(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True, env=launcher_env(), timeout=900,
                       check=False)
    if p.returncode != 0:
        raise SystemExit(f"elastic_bench: {' '.join(cmd)} failed:\n{p.stdout[-3000:]}"
                         f"{p.stderr[-3000:]}")
    return [json.loads(l) for l in p.stdout.splitlines() if l.startswith(MARK)]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3, help="recovery rounds (each a job and a kill)")
    p.add_argument("--repeats", type=int, default=10, help="commit / memcpy measurements")
    p.add_argument("--state-mib", type=int, default=100)
    p.add_argument("--batches", type=int, default=12)
    p.add_argument("--commit-every", type=int, default=4)
    p.add_argument("--worker", choices=["commit", "train"], help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker == "commit":
        return commit_worker(args)
    if args.worker == "train":
        return train_worker(args)

    commit = {r["op"]: r for r in run_job(launcher(1, "--worker", "commit", "--repeats",
                                                   args.repeats, "--state-mib", args.state_mib))}
    ratio = commit["commit"]["median_s"] / commit["memcpy"]["median_s"]
    print(f"commit of {args.state_mib} MiB: {commit['commit']['median_s'] * 1e3:.1f} ms, memcpy "
          f"{commit['memcpy']['median_s'] * 1e3:.1f} ms: {ratio:.2f} x memcpy; restore() "
          f"{commit['restore']['median_s'] * 1e3:.1f} ms (medians of {args.repeats})", flush=True)
    for r in commit.values():
        emit(**r)
    rounds = []
    for i in range(args.rounds):
        r = recovery_round(args)
        rounds.append(r)
        print(f"round {i + 1}: start-up {r['startup_s']:.1f} s; SIGKILL after batch "
              f"{r['killed_after']} -> batch done again after {r['recovery_s']:.1f} s (mpirun "
              f"again after {r['detect_s']:.1f} s, its start-up and restore "
              f"{r['restart_startup_s']:.1f} s); resumed at batch {r['resumed_at']}: lost "
              f"{r['lost']} batches, {r['since_commit']} done since the last commit", flush=True)
        emit(bench="elastic", op="recovery", round=i, **r)
    startup = statistics.median(r["startup_s"] for r in rounds)
    recovery = statistics.median(r["recovery_s"] for r in rounds)
    print(f"median start-up {startup:.1f} s, median SIGKILL to training resumed {recovery:.1f} s: "
          f"{recovery - startup:.1f} s beyond the start-up", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
