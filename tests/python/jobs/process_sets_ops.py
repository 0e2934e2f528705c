"""Process sets and Adasum on the raw ops, sets registered through the op
library's C entry points.  Modes: "sets" (4 processes: every collective on
the even and odd ranks, overlapping sets, join, errors, Adasum), "adasum" (any
power of two), "adasum3" (3 processes: Adasum refused)."""
import ctypes
import sys
import threading
import time

import linebuf  # noqa: F401
import numpy as np
import tensorflow as tf

import qel_tensorflow as qel
from qel_tensorflow import _library

qel.init()
ops = qel.ops()
rank, size = qel.rank(), qel.size()

lib = ctypes.CDLL(_library.library_path())
lib.qel_tf_process_set_add.argtypes = [ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                                       ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p, ctypes.c_int32]
lib.qel_tf_process_set_remove.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
lib.qel_tf_process_set_info.argtypes = [ctypes.c_int32] + [ctypes.POINTER(ctypes.c_int32)] * 4


def check(cond, what):
    if not cond:
        print(f"FAIL rank {rank}: {what}", flush=True)
        sys.stdout.flush()
        import os
        os._exit(1)


def add(ranks):
    """(id, "") or (None, error)."""
    arr = (ctypes.c_int32 * len(ranks))(*ranks)
    i, err = ctypes.c_int32(-1), ctypes.create_string_buffer(400)
    r = lib.qel_tf_process_set_add(arr, len(ranks), ctypes.byref(i), err, 400)
    return (i.value, "") if r == 0 else (None, err.value.decode())


def remove(i):
    err = ctypes.create_string_buffer(400)
    return "" if lib.qel_tf_process_set_remove(i, err, 400) == 0 else err.value.decode()


def info(i):
    v = [ctypes.c_int32(-9) for _ in range(4)]
    r = lib.qel_tf_process_set_info(i, *[ctypes.byref(x) for x in v])
    return None if r else tuple(x.value for x in v)


def fails(fn, text):
    """fn() raises an op error whose message contains text."""
    try:
        fn()
    except (tf.errors.OpError, ValueError) as e:
        return text in str(e) or print(f"rank {rank} got: {e}")
    return False


def f32(v):
    return tf.constant(v, tf.float32)


def adasum_ref(grads):
    """The pairwise recursion up a binary tree, in float64, per tensor."""
    vals = [np.asarray(g, np.float64).ravel() for g in grads]
    step = 1
    while step < len(vals):
        for start in range(0, len(vals), 2 * step):
            a, b = vals[start], vals[start + step]
            aa, bb, ab = a @ a, b @ b, a @ b
            if aa == 0:
                vals[start] = b
            elif bb == 0:
                vals[start] = a
            else:
                vals[start] = (1 - ab / (2 * aa)) * a + (1 - ab / (2 * bb)) * b
        step *= 2
    return vals[0].reshape(np.shape(grads[0]))


def adasum_checks():
    # Per dtype: tensors of several shapes; process 1 gives zeros for the first.
    shapes = [(7,), (3, 4), (1,)]
    for dtype, rtol, atol in [(np.float32, 1e-5, 1e-5), (np.float64, 1e-12, 1e-12), (np.float16, 1e-2, 1e-2)]:
        def grads(r):
            g = [np.random.RandomState(10 * r + k).randn(*s).astype(dtype) for k, s in enumerate(shapes)]
            if r == 1:
                g[0] = np.zeros(shapes[0], dtype)
            return g
        out = ops.all_reduce_n(input=[tf.constant(g) for g in grads(rank)], op="adasum",
                               key=f"adasum_{np.dtype(dtype).name}")
        every = [grads(r) for r in range(size)]
        for k in range(len(shapes)):
            want = adasum_ref([every[r][k] for r in range(size)])
            got = out[k].numpy().astype(np.float64)
            check(np.allclose(got, want, rtol=rtol, atol=atol),
                  f"adasum {np.dtype(dtype).name} tensor {k}: {got} != {want}")
    # Two parallel gradients average, orthogonal ones add.
    par = ops.all_reduce_n(input=[f32([1.0, 2.0])], op="adasum", key="adasum_parallel")[0].numpy()
    check(np.allclose(par, [1.0, 2.0]), f"adasum of equal gradients {par}")
    e = np.zeros(size, np.float32)
    e[rank] = 1.0
    orth = ops.all_reduce_n(input=[tf.constant(e)], op="adasum", key="adasum_orthogonal")[0].numpy()
    check(np.allclose(orth, np.ones(size)), f"adasum of orthogonal gradients {orth}")
    check(fails(lambda: ops.all_reduce_n(input=[tf.constant([1, 2])], op="adasum", key="adasum_int"),
                "op adasum combines float32, float64 and float16 tensors, not int32"), "adasum of int32")
    print(f"OK rank {rank}: adasum", flush=True)


mode = sys.argv[1]
if mode == "adasum":
    adasum_checks()
    sys.exit(0)
if mode == "adasum3":
    check(fails(lambda: ops.all_reduce_n(input=[f32([1.0])], op="adasum", key="adasum3"),
                "op adasum needs a number of processes that is a power of two; this job has 3"), "adasum at 3")
    print(f"OK rank {rank}: adasum refused", flush=True)
    sys.exit(0)

assert size == 4
check(info(0) == (rank, 4, rank, 4), f"info(0) {info(0)}")
even, e1 = add([0, 2])
odd, e2 = add([3, 1])  # any order: the set's ranks ascend
a_set, e3 = add([0, 1, 2])
b_set, e4 = add([1, 2, 3])
check((even, odd, a_set, b_set) == (1, 2, 3, 4), f"ids {even, odd, a_set, b_set} {e1} {e2} {e3} {e4}")
mine, other = (even, odd) if rank % 2 == 0 else (odd, even)
members = [0, 2] if rank % 2 == 0 else [1, 3]
me = members.index(rank)
check(info(mine) == (me, 2, me, 2), f"info(mine) {info(mine)}")
check(info(other) == (-1, 2, -1, 2), f"info(other) {info(other)}")
check(info(a_set) == ((rank, 3, rank, 3) if rank < 3 else (-1, 3, -1, 3)), f"info(a) {info(a_set)}")
check(info(99) is None, "info of an unknown set")

# Every collective on the even and the odd ranks at once.
x = f32([rank + 1.0, 10.0 * (rank + 1)])
total = sum(r + 1.0 for r in members)
s = ops.all_reduce_n(input=[x], op="sum", key="n", process_set_id=mine)[0].numpy()
check(np.allclose(s, [total, 10 * total]), f"AllReduceN sum {s}")
avg = ops.all_reduce_n(input=[x, 2 * x], op="avg", key="n_avg", process_set_id=mine)
check(np.allclose(avg[1].numpy(), [total, 10 * total]), f"AllReduceN avg over the set {avg[1].numpy()}")
s = ops.all_reduce(x, key="one", process_set_id=mine).numpy()
check(np.allclose(s, [total, 10 * total]), f"AllReduce {s}")
root = members[1]
b = ops.bcast(x, root=root, key="b", process_set_id=mine).numpy()
check(np.allclose(b, [root + 1.0, 10.0 * (root + 1)]), f"Bcast {b}")
words = ops.bcast(tf.constant([f"from {rank}", ""]), root=root, key="bs", process_set_id=mine).numpy()
check(list(words) == [f"from {root}".encode(), b""], f"Bcast of strings {words}")
g = ops.allgather(input=[tf.fill([rank + 1, 2], float(rank))], key="g", process_set_id=mine)[0].numpy()
want = np.concatenate([np.full([r + 1, 2], float(r)) for r in members])
check(g.shape == want.shape and np.allclose(g, want), f"Allgather {g}")
t, got = ops.alltoall(f32([100.0 * rank, 100.0 * rank + 1, 100.0 * rank + 2]), tf.constant([1, 2], tf.int64),
                      key="a2a", process_set_id=mine)
want = [100.0 * r + k for r in members for k in ([0] if me == 0 else [1, 2])]
check(list(t.numpy()) == want and list(got.numpy()) == ([1, 1] if me == 0 else [2, 2]), f"Alltoall {t} {got}")
t, got = ops.alltoall(f32([rank, rank]), tf.constant([], tf.int64), key="a2a_even", process_set_id=mine)
check(list(t.numpy()) == [float(r) for r in members], f"Alltoall in equal shares {t}")
rs = ops.reducescatter(input=[tf.fill([3, 2], rank + 1.0)], op="sum", key="rs", process_set_id=mine)[0].numpy()
check(rs.shape == ((2, 2) if me == 0 else (1, 2)) and np.all(rs == total), f"Reducescatter {rs}")
rs = ops.reducescatter(input=[tf.fill([2, 1], rank + 1.0), tf.fill([4], rank + 1.0)], op="avg", key="rs2",
                       process_set_id=mine)
check(rs[0].shape == (1, 1) and rs[1].shape == (2,) and np.all(rs[1].numpy() == total / 2), f"Reducescatter avg {rs}")
print(f"OK rank {rank}: collectives on the even and odd ranks", flush=True)

# A join within a set: the second member joins first and adds zeros.
if me == 1:
    last = ops.join(process_set_id=mine).numpy()
else:
    s = ops.all_reduce_n(input=[x], op="avg", key="joined", process_set_id=mine)[0].numpy()
    check(np.allclose(s, x.numpy()), f"average while a member has joined {s}")
    last = ops.join(process_set_id=mine).numpy()
check(last == members[0], f"last joined {last}")
print(f"OK rank {rank}: join within a set", flush=True)

# Overlapping sets, the two processes in both interleave them in opposite
# orders on two threads; the same key in both sets pairs within each.
errors = []


def run_in(set_id, ranks, first):
    try:
        if not first:
            time.sleep(0.3)
        for i in range(6):
            v = ops.all_reduce_n(input=[f32([(rank + 1.0) * (i + 1)])], op="sum", key="same",
                                 process_set_id=set_id)[0].numpy()
            if v[0] != sum(r + 1.0 for r in ranks) * (i + 1):
                errors.append(f"set {set_id} step {i}: {v}")
            gathered = ops.allgather(input=[f32([[rank, i]])], key="same_g", process_set_id=set_id)[0].numpy()
            if [int(r) for r in gathered[:, 0]] != ranks or any(gathered[:, 1] != i):
                errors.append(f"set {set_id} gather {i}: {gathered}")
            root = ranks[-1] if i % 2 else ranks[0]
            bc = ops.bcast(f32([rank]), root=root, key="same_b", process_set_id=set_id).numpy()
            if bc[0] != root:
                errors.append(f"set {set_id} bcast {i}: {bc}")
    except Exception as e:  # noqa: BLE001
        errors.append(f"set {set_id}: {e}")


threads = []
if rank in (0, 1, 2):
    threads.append(threading.Thread(target=run_in, args=(a_set, [0, 1, 2], rank != 2)))
if rank in (1, 2, 3):
    threads.append(threading.Thread(target=run_in, args=(b_set, [1, 2, 3], rank != 1)))
for th in threads:
    th.start()
for th in threads:
    th.join()
check(not errors, f"overlapping sets: {errors}")
print(f"OK rank {rank}: overlapping sets", flush=True)

# Errors.
check(fails(lambda: ops.all_reduce_n(input=[x], op="sum", key="e1", process_set_id=99),
            "AllReduceN name=e1: process set 99 is unknown or removed"), "unknown set")
check(fails(lambda: ops.allgather(input=[x], key="e2", process_set_id=other),
            f"Allgather name=e2: this process (rank {rank}) is not in process set {other} (ranks "), "not included")
check(fails(lambda: ops.join(process_set_id=other), f"is not in process set {other}"), "join not included")
outside = members[0] ^ 1
check(fails(lambda: ops.bcast(x, root=outside, key="e3", process_set_id=mine),
            f"Bcast name=e3: root {outside} is not in process set {mine} (ranks "), "root outside the set")
check(fails(lambda: ops.all_reduce_n(input=[x], op="adasum", key="e4", process_set_id=mine),
            f"op adasum runs on the whole job only, not on process set {mine}"), "adasum on a set")
_, err = add([0, 1] if rank == 0 else [0, 2])
check(err == "the process set registered differs between processes: process 0 gives [0, 1], process 1 gives "
      "[0, 2]; every process registers the same sets in the same order", f"differing registration: {err}")
_, err = add([0, 4])
check(err == "process set [0, 4]: rank 4 is not a rank of this job of 4 processes", f"out of range: {err}")
_, err = add([1, 3, 1])
check(err == "process set [1, 3, 1]: rank 1 is given twice", f"duplicate: {err}")
_, err = add([])
check(err == "a process set needs at least one rank", f"empty: {err}")
check(remove(0) == "process set 0 is the whole job and cannot be removed", "remove 0")

# Removal: refused while a collective of the set is in flight on process 0,
# done once it has completed; the id is not given again.
whole, err = add([0, 1, 2, 3])
check(whole == 5, f"id after failed registrations {whole} {err}")
result = []
if rank == 0:
    th = threading.Thread(target=lambda: result.append(
        ops.all_reduce_n(input=[f32([1.0])], op="sum", key="in_flight", process_set_id=even)[0].numpy()))
    th.start()
    time.sleep(1.0)  # the collective waits for process 2
err = remove(even)
check(err == f"process set {even} cannot be removed: collectives of it are in flight on process 0",
      f"remove in flight: {err!r}")
if rank == 2:
    ops.all_reduce_n(input=[f32([1.0])], op="sum", key="in_flight", process_set_id=even)
if rank == 0:
    th.join()
    check(result and result[0][0] == 2.0, f"the collective in flight {result}")
s = ops.all_reduce_n(input=[x], op="sum", key="whole", process_set_id=whole)[0].numpy()
check(s[0] == 10.0, f"set of the whole job {s}")
for i in (even, whole):
    check(remove(i) == "", f"remove {i}")
check(info(even) is None, "info of a removed set")
check(fails(lambda: ops.all_reduce_n(input=[x], op="sum", key="n", process_set_id=even) if rank % 2 == 0 else
            ops.all_reduce_n(input=[x], op="sum", key="gone", process_set_id=whole),
            "is unknown or removed"), "removed set")
check(remove(whole) == f"process set {whole} is unknown or removed", "remove twice")
again, _ = add([0, 2])
check(again == 6, f"ids are not reused: {again}")
s = ops.all_reduce_n(input=[x], op="sum", key="n", process_set_id=odd if rank % 2 else again)[0].numpy()
check(s[0] == total, f"after removal {s}")
print(f"OK rank {rank}: errors", flush=True)

# A stall within a set is reported with the set and job ranks (the job runs
# with QEL_STALL_SECONDS=1).
if rank in (1, 2, 3):
    if rank == 3:
        time.sleep(2.5)
    s = ops.all_reduce_n(input=[f32([1.0])], op="sum", key="late", process_set_id=b_set)[0].numpy()
    check(s[0] == 3.0, f"late collective {s}")

adasum_checks()
