"""Shared by the benchmark scripts: the op library, timing, JSON lines and
the worker processes of TensorFlow's MultiWorkerMirroredStrategy."""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")
os.environ.setdefault("CUDA_VISIBLE_DEVICES", "")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = '{"bench"'  # every result line starts so


def load_qel():
    """The qel_tensorflow package of this checkout.  QEL_OPS_LIB, read by the
    benchmarks only, names the op library to load (default: the package's
    own choice, build/lib)."""
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import qel_tensorflow as qel  # pylint: disable=import-outside-toplevel
    from qel_tensorflow import _library  # pylint: disable=import-outside-toplevel
    lib = os.environ.get("QEL_OPS_LIB")
    if lib:
        _library.library_path = lambda: lib
    return qel


def emit(**fields):
    print(json.dumps(fields), flush=True)


def parse_sizes(text):
    return [int(s) for s in text.split(",") if s]


def time_calls(fn, args, warmup, budget, min_reps, max_reps, agree=lambda t: t):
    """Median and minimum seconds of fn(*args), and the repetitions, after
    warmup calls.  The repetitions follow from the last warm-up call's time
    as agree() makes it the same on every process (each process must make
    the same number of collective calls).  On the CPU a tf.function call
    returns once its outputs are computed."""
    t = 0.0
    for _ in range(warmup):
        t0 = time.perf_counter()
        fn(*args)
        t = time.perf_counter() - t0
    reps = max(min_reps, min(max_reps, int(budget / max(agree(t), 1e-9))))
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), min(times), reps


def peak_rss_bytes():
    import resource  # pylint: disable=import-outside-toplevel
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def mwms_strategy():
    """TensorFlow's own cross-process data parallelism, as a user would set
    it up for CPU workers: ring all-reduce over gRPC."""
    import tensorflow as tf  # pylint: disable=import-outside-toplevel
    impl = tf.distribute.experimental.CommunicationImplementation.RING
    return tf.distribute.MultiWorkerMirroredStrategy(
        communication_options=tf.distribute.experimental.CommunicationOptions(implementation=impl))


def run_workers(script, n, args, timeout):
    """Runs `script --worker I ...` as n worker processes of one cluster on
    localhost (TF_CONFIG with free ports) and prints worker 0's result lines.
    A worker that fails ends the others (they would wait for it for ever).
    Returns 0, or 1 after printing what went wrong."""
    ports = free_ports(n)
    cluster = {"worker": [f"localhost:{p}" for p in ports]}
    procs, logs = [], []
    for i in range(n):
        env = dict(os.environ, TF_CONFIG=json.dumps({"cluster": cluster, "task": {"type": "worker", "index": i}}))
        out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
        logs.append((out, err))
        procs.append(subprocess.Popen([sys.executable, script, "--worker", str(i), *args], env=env,
                                      stdout=out, stderr=err, text=True))
    deadline = time.monotonic() + timeout
    failed = None
    while any(p.poll() is None for p in procs):
        failed = next((f"worker {i} exited with status {p.returncode}" for i, p in enumerate(procs)
                       if p.returncode not in (None, 0)), None)
        if failed is None and time.monotonic() > deadline:
            failed = f"no result after {timeout} s"
        if failed:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            break
        time.sleep(0.2)
    if failed is None and any(p.returncode != 0 for p in procs):
        failed = "a worker failed"

    def text(f):
        f.seek(0)
        return f.read()

    for line in text(logs[0][0]).splitlines():
        if line.startswith(MARK):
            print(line, flush=True)
    if failed:
        sys.stderr.write(f"{os.path.basename(script)}: {failed}\n")
        for i, (out, err) in enumerate(logs):
            sys.stderr.write(f"--- worker {i} (exit {procs[i].returncode})\n{text(out)[-2000:]}{text(err)[-4000:]}\n")
    return 1 if failed else 0
