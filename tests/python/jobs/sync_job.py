"""Bcast and AllReduce across processes.  Usage: sync_job.py <case> [arg]

Every rank feeds values of its own; the expected results are computed here
from the rank, so each rank checks its outputs alone.
"""
import json
import os
import sys

import numpy as np

from common import check, done, ops, tf

case = sys.argv[1]
arg = sys.argv[2] if len(sys.argv) > 2 else ""
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))
size = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))

SHAPES = [(), (5,), (2, 3, 4), (0,), (3, 0, 2)]
BCAST_TYPES = [tf.int64, tf.int32, tf.uint16, tf.int16, tf.uint8, tf.int8, tf.half, tf.bfloat16,
               tf.float32, tf.float64, tf.complex64, tf.complex128, tf.bool, tf.string]


def string_of(i, r):
    """Mixed lengths per rank, empty strings, NUL bytes, one past any inline buffer."""
    if i % 6 == 5:
        return bytes((i + r + k) % 256 for k in range(300 + 17 * r))
    if i % 6 == 1:
        return b"a\x00b" + b"\x00" * r
    return bytes((i * 7 + r * 13 + k) % 256 for k in range((i * 3 + r * 2) % 7))


def values(dtype, shape, r):
    """Rank r's input: differs from every other rank's in each element (bool: odd ranks)."""
    n = int(np.prod(shape))
    base = np.arange(n, dtype=np.int64) * 3 + 7 * r + 1
    if dtype == tf.string:
        return tf.constant(np.array([string_of(i, r) for i in range(n)], dtype=object).reshape(shape),
                           dtype=tf.string)
    if dtype == tf.bool:
        data = base % 2 == 0
    elif dtype.is_complex:
        data = base * 0.5 + 1j * (base + 0.25)
    elif dtype.is_floating:
        data = base * 0.5
    else:
        data = base % 100 - (50 if dtype.min < 0 else 0)
    return tf.cast(tf.constant(data.reshape(shape)), dtype)


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.numpy(), b.numpy())


# Element counts of the calls that reach the collective library, for the
# trace lines.
calls = {"qel_bcast": [], "qel_allreduce": []}


def bcast_checks():
    for dtype in BCAST_TYPES:
        for shape in SHAPES:
            what = f"Bcast {dtype.name} {shape}"
            x = values(dtype, shape, rank)
            y = ops.bcast(x)
            check(same(y, values(dtype, shape, 0)), f"{what}: output {y} is not rank 0's")
            check(same(x, values(dtype, shape, rank)), f"{what}: input changed to {x}")
            if x.shape.num_elements():
                calls["qel_bcast"].append(x.shape.num_elements())
    # Only empty strings: the lengths travel, no content bytes do.
    x = tf.constant(["", "", ""])
    check(ops.bcast(x).numpy().tolist() == [b"", b"", b""], "Bcast of empty strings")
    calls["qel_bcast"].append(3)
    done("bcast of every CPU type")


def allreduce_checks():
    ranks_sum = size * (size - 1) / 2
    for shape in SHAPES + [(100003,)]:
        n = int(np.prod(shape))
        mine = (np.arange(n) * 0.5 + rank).astype(np.float32).reshape(shape)
        want = (np.arange(n) * 0.5 * size + ranks_sum).astype(np.float32).reshape(shape)
        x = tf.constant(mine)
        y = ops.all_reduce(x)
        check(y.dtype == tf.float32 and y.shape == shape, f"AllReduce {shape}: got {y.shape}")
        check(np.array_equal(y.numpy(), want), f"AllReduce {shape}: {y.numpy()} != {want}")
        check(np.array_equal(x.numpy(), mine), f"AllReduce {shape}: input changed")
        if n:
            calls["qel_allreduce"].append(n)
    done("allreduce of float")


def graph_checks():
    # In a graph, both ops by node name: the trace lines show it.
    @tf.function
    def step(w, g):
        return ops.bcast(w, name="sync_bcast_w"), ops.all_reduce(g, name="sync_allreduce_g")

    w, g = step(tf.constant([1.0 + rank, 2.0]), tf.constant([[rank * 1.0]]))
    check(w.numpy().tolist() == [1.0, 2.0], f"graph Bcast {w}")
    check(g.numpy().tolist() == [[size * (size - 1) / 2]], f"graph AllReduce {g}")
    calls["qel_bcast"].append(2)
    calls["qel_allreduce"].append(1)
    done("graph")


def mismatch_checks():
    """Inputs that differ between processes (the last rank's differs) fail on
    every rank, before any data moves: the next call still pairs."""
    last = size - 1
    cases = [
        ("all_reduce", tf.ones([10]), tf.ones([12]), "float [10] op=sum", "float [12] op=sum"),
        ("all_reduce", tf.ones([2, 6]), tf.ones([3, 4]), "float [2,6] op=sum", "float [3,4] op=sum"),
        ("bcast", tf.ones([3], tf.int32), tf.ones([3]), "int32 [3] root=0", "float [3] root=0"),
        ("bcast", tf.constant(["a", "b"]), tf.constant(["a", "b", "c"]), "string [2] root=0",
         "string [3] root=0"),
        ("bcast", tf.ones([0]), tf.ones([1]), "float [0] root=0", "float [1] root=0"),
    ]
    for k, (op, common, odd, text0, text_last) in enumerate(cases):
        what = f"mismatch {k} ({op})"
        try:
            getattr(ops, op)(odd if rank == last else common)
            check(False, f"{what}: not refused")
        except tf.errors.FailedPreconditionError as e:
            message = e.message
            name = "AllReduce" if op == "all_reduce" else "Bcast"
            others = "process 0 has" if size == 2 else "processes " + ",".join(map(str, range(last))) + " have"
            check(f"{name} name=" in message and f"{others} {text0}" in message
                  and f"process {last} has {text_last}" in message
                  and "no data was moved" in message, f"{what}: {message}")
        y = ops.all_reduce(tf.fill([2], float(rank + k)))
        want = size * k + size * (size - 1) / 2
        check(y.numpy().tolist() == [want, want], f"{what}: the next AllReduce gives {y}")
        calls["qel_allreduce"].append(2)
    done("mismatches refused")


def registry_checks():
    from tensorflow.python.framework import kernels

    gpu = arg == "gpu"
    want = {
        "Bcast": [("CPU", t) for t in BCAST_TYPES]
                 + [("GPU", t) for t in [tf.half, tf.float32, tf.float64, tf.bool,
                                         tf.complex64, tf.complex128] if gpu],
        "AllReduce": [("CPU", tf.float32)] + [("GPU", t) for t in [tf.float32, tf.half] if gpu],
    }
    for op, rows in want.items():
        got = []
        for k in kernels.get_registered_kernels_for_op(op).kernel:
            check([c.name for c in k.constraint] == ["T"], f"{op} constraints {k.constraint}")
            got.append((k.device_type, k.constraint[0].allowed_values.list.type[:]))
        rows = [(d, [t.as_datatype_enum]) for d, t in rows]
        check(sorted(got) == sorted(rows), f"{op} kernels {sorted(got)} != {sorted(rows)}")
    done("registry")


def big_bcast():
    # More than 2^31 bytes, in a pattern whose period (251) no piece size
    # divides: a piece put at the wrong offset shows.
    period = 251
    n = period * ((2**31 + 1000) // period + 1)
    pattern = tf.constant(np.arange(period, dtype=np.uint8))
    x = tf.tile(pattern, [n // period]) if rank == 0 else tf.zeros([n], tf.uint8)
    y = ops.bcast(x)
    check(y.shape == (n,), f"big Bcast shape {y.shape}")
    for start in [0, 2**30 - 300, 2**31 - 300, n - 600]:
        idx = np.arange(start, start + 600)
        got = y[start:start + 600].numpy()
        check(np.array_equal(got, (idx % period).astype(np.uint8)), f"big Bcast at {start}")
        if rank:
            check(not x[start:start + 600].numpy().any(), f"big Bcast input changed at {start}")
    done("big bcast")


if case == "before_init":
    # Building the kernel is the end of the process.
    getattr(ops, arg)(tf.constant([1.0]))
    check(False, f"{arg} built before Init")

ops.init(user_gpuid=tf.constant([0]), mode="auto", dbg=case == "collectives")
if case == "collectives":
    bcast_checks()
    allreduce_checks()
    graph_checks()
    if size > 1:
        mismatch_checks()
    # One write, so that mpirun cannot split the line.
    sys.stdout.write(f"CALLS rank {rank} {json.dumps(calls)}\n")
    sys.stdout.flush()
elif case == "registry":
    registry_checks()
    # With dbg off these calls write no trace line.
    graph_checks()
elif case == "big":
    big_bcast()
else:
    check(False, f"unknown case {case}")
