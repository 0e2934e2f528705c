"""AllReduceAsync and Wait across processes, in a tf.compat.v1 graph.

Usage: async_job.py <case>
  main     every behaviour that does not end the process; the last start is
           left in flight for the exit-time teardown
  collide  a second start on a slot still in flight (rank 0 only)
  nomem    a slot buffer that cannot be allocated (run alone)
  late     a Wait whose start waits for a late process holds no thread: with
           one inter-op thread, another collective runs meanwhile; a step
           that times out ends its Wait
  exit     each process ends with a Wait on a start that never runs

The reduced tensors are reference variables: their memory stays valid until
the Wait writes the averages back into it.
"""
import atexit
import ctypes
import os
import queue
import resource
import sys
import threading
import time

import numpy as np

from common import check, done, ops, rank_env, tf

case = sys.argv[1]
rank = rank_env()
size = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))

BASE_A = np.array([1.0, 2.0, 3.0], np.float32)
BASE_B = np.array([[0.5, -1.0], [4.0, 8.0]], np.float32)
BASE_C = np.array([2.0, -3.0, 0.25, 7.0], np.float32)


def local(base, run):
    """This rank's contribution in a run: differs across ranks and runs."""
    return ((rank + 1) * (run + 1) * base + run).astype(np.float32)


def mean(base, run):
    """The average of local(base, run) over all ranks."""
    return ((size + 1) / 2 * (run + 1) * base + run).astype(np.float32)


def same(got, want, what):
    check(np.allclose(got, want), f"{what}: {got} != {want}")


def ref_var(value, name=None):
    return tf.compat.v1.Variable(value, use_resource=False, name=name)


def refused(fetch, feed, needles, what):
    """The run fails with InvalidArgument and a message holding every needle."""
    try:
        sess.run(fetch, feed)
    except tf.errors.InvalidArgumentError as e:
        msg = str(e)
        check(all(n in msg for n in needles), f"{what}: message {msg!r} lacks {needles}")
        return
    check(False, f"{what}: the run succeeded")


ops.init(user_gpuid=tf.constant([0]), mode="auto")
graph = tf.Graph()
config = tf.compat.v1.ConfigProto(inter_op_parallelism_threads=1) if case == "late" else None
sess = tf.compat.v1.Session(graph=graph, config=config)


def in_thread(fetch, daemon=False):
    """Runs fetch on a thread of its own; its result (or error) goes to the
    returned queue."""
    results = queue.Queue()

    def body():
        try:
            results.put(sess.run(fetch))
        except tf.errors.OpError as e:
            results.put(e)
    threading.Thread(target=body, daemon=daemon).start()
    return results


def result(results, what):
    """The thread's result; a thread that does not finish is a hang."""
    try:
        return results.get(timeout=120)
    except queue.Empty:
        check(False, f"{what} did not finish")

if case == "main":
    # Two fresh Wait kernels, the first of the process: slots 0 and 1.  Their
    # input's type and shape do not matter.
    with graph.as_default():
        w0 = ops.wait(input=tf.constant(1.5))
        w1 = ops.wait(input=tf.constant([[7]], tf.int64))
    got = sess.run([w0, w1])
    check(sorted(int(x) for x in got) == [0, 1], f"fresh Wait indices {got}")
    check(all(np.shape(x) == () and x.dtype == np.int32 for x in got), f"Wait outputs {got!r}")
    # Never started: a Wait only outputs its index.  Rank 0 runs it more
    # often than the others; were anything communicated, the collective calls
    # below would no longer pair up.
    for _ in range(3 if rank == 0 else 0):
        check(sess.run(w0) == got[0], "repeated Wait on an idle slot")
    slots = 2
    done("fresh waits")

    # The documented pattern: the Wait's output feeds event_id.  Each run the
    # Wait writes the averages of the previous run's start into its tensors;
    # the snapshot reads them, then the variables get this run's values and
    # the next reduction starts.
    with graph.as_default():
        run = tf.compat.v1.placeholder(tf.float32, [])
        a, b = ref_var(np.zeros(3, np.float32)), ref_var(np.zeros((2, 2), np.float32))
        w = ops.wait(input=run)
        with tf.control_dependencies([w]):
            snaps = [a + 0.0, b + 0.0]
        with tf.control_dependencies(snaps):
            updates = [tf.compat.v1.assign(v, (rank + 1.0) * (run + 1.0) * base + run)
                       for v, base in ((a, BASE_A), (b, BASE_B))]
        start = ops.all_reduce_async(event_id=w, inputs=updates, name="pattern_start")
    sess.run([a.initializer, b.initializer])
    runs = 4
    for j in range(runs):
        index, out, snap_a, snap_b = sess.run([w, start, *snaps], {run: float(j)})
        check(index == slots and out == index, f"run {j}: Wait {index}, AllReduceAsync {out}")
        want_a = mean(BASE_A, j - 1) if j else np.zeros(3)
        want_b = mean(BASE_B, j - 1) if j else np.zeros((2, 2))
        same(snap_a, want_a, f"run {j}: first tensor")
        same(snap_b, want_b, f"run {j}: second tensor")
    sess.run(w, {run: float(runs)})
    got_a, got_b = sess.run([a, b])
    same(got_a, mean(BASE_A, runs - 1), "last run: first tensor")
    same(got_b, mean(BASE_B, runs - 1), "last run: second tensor")
    slots += 1
    done("documented pattern")

    # event_id fed by hand: refused values leave the kernel without an index;
    # the first accepted one is kept for good, whatever is fed later.
    with graph.as_default():
        wa, wb = ops.wait(input=0), ops.wait(input=0)
        event_id = tf.compat.v1.placeholder(tf.int32)
        c = ref_var(np.zeros(4, np.float32))
        c_in = tf.compat.v1.placeholder(tf.float32, [4])
        set_c = tf.compat.v1.assign(c, c_in)
        fed = ops.all_reduce_async(event_id=event_id, inputs=[c], name="fed_start")
    sess.run(c.initializer)
    ia, ib = (int(x) for x in sess.run([wa, wb]))
    slots += 2
    check(sorted((ia, ib)) == [slots - 2, slots - 1], f"Wait indices {ia}, {ib}, {slots} slots")
    for value, needles in [
        (np.zeros([0], np.int32), ["event_id must hold exactly one slot index", "[0]"]),
        (np.array([ia, ia], np.int32), ["event_id must hold exactly one slot index", "[2]"]),
        (-1, ["event_id -1 ", f"queue has {slots} slots"]),
        (slots, [f"event_id {slots} ", f"queue has {slots} slots"]),
    ]:
        refused(fed, {event_id: value}, needles, f"event_id {value!r}")
    sess.run(set_c, {c_in: local(BASE_C, 0)})
    check(sess.run(fed, {event_id: ia}) == ia, "output is event_id")
    sess.run(wa)
    same(sess.run(c), mean(BASE_C, 0), "averaged through slot ia")
    sess.run(set_c, {c_in: local(BASE_C, 1)})
    check(sess.run(fed, {event_id: ib}) == ib, "output is the changed event_id")
    sess.run(wb)
    same(sess.run(c), local(BASE_C, 1), "slot ib was never started")
    sess.run(wa)
    same(sess.run(c), mean(BASE_C, 1), "the start went to slot ia")
    done("event_id")

    # A slot whose tensors hold no bytes is refused; so are later starts that
    # differ from the slot's first one.  None of them starts anything: the
    # slot is not left in flight.
    with graph.as_default():
        wz = ops.wait(input=0)
        p, q = ref_var(local(BASE_A, 0)), ref_var(local(BASE_B, 0))
        r5 = ref_var(np.ones(5, np.float32))
        p_in = tf.compat.v1.placeholder(tf.float32, [3])
        set_p = tf.compat.v1.assign(p, p_in)
        nothing = tf.zeros([0])
        empty = ops.all_reduce_async(event_id=wz, inputs=[nothing, tf.zeros([2, 0])])
        first = ops.all_reduce_async(event_id=wz, inputs=[p, nothing, q], name="first")
        fewer = ops.all_reduce_async(event_id=wz, inputs=[p])
        bigger = ops.all_reduce_async(event_id=wz, inputs=[p, nothing, r5])
    sess.run([p.initializer, q.initializer, r5.initializer])
    iz = slots
    slots += 1
    refused(empty, None, [f"tensors for async slot {iz} hold no bytes"], "empty slot")
    sess.run(first)
    # The Wait in fewer's run completes first's start before fewer is refused.
    refused(fewer, None, [f"async slot {iz} was first started with 3 tensors, this start has 1"],
            "fewer tensors")
    same(sess.run(p), mean(BASE_A, 0), "first start: first tensor")
    same(sess.run(q), mean(BASE_B, 0), "first start: last tensor")
    refused(bigger, None, [f"tensor 2 for async slot {iz} has 20 bytes",
                           "the slot's first start had 16"], "bigger tensor")
    sess.run(set_p, {p_in: local(BASE_A, 1)})
    sess.run(first)
    sess.run(wz)
    same(sess.run(p), mean(BASE_A, 1), "start after refusals")
    done("refused starts")

    # Left in flight: the exit-time teardown waits for it, then finalises.
    with graph.as_default():
        we = ops.wait(input=0)
        e = ref_var(local(BASE_A, 0))
        last = ops.all_reduce_async(event_id=we, inputs=[e], name="exit_start")
    sess.run(e.initializer)
    sess.run(last)
    done("left in flight")

elif case == "collide":
    with graph.as_default():
        w = ops.wait(input=0)
        event_id = tf.compat.v1.placeholder(tf.int32, [])
        x = ref_var(local(BASE_A, 0))
        start = ops.all_reduce_async(event_id=event_id, inputs=[x])
    sess.run(x.initializer)
    index = sess.run(w)
    sess.run(start, {event_id: index})
    if rank == 0:
        sess.run(start, {event_id: index})
        check(False, "a second start on a slot in flight returned")
    # The other ranks go on as if nothing happened, and end up waiting for a
    # reduction that rank 0 never joins: the launcher has to end them.
    sess.run(w)
    sess.run(start, {event_id: index})
    sess.run(w)
    check(False, f"rank {rank} completed a reduction without rank 0")

elif case == "nomem":
    # Room for the tensor, not for the slot's buffer of the same size.
    with graph.as_default():
        w = ops.wait(input=0)
        big = ref_var(tf.zeros([64 << 20]))
        start = ops.all_reduce_async(event_id=w, inputs=[big])
    sess.run(big.initializer)
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (96 << 20), resource.RLIM_INFINITY))
    sess.run(start)
    check(False, "a start without room for its buffer returned")

elif case == "late":
    # Rank 0 starts first; rank 1 runs another collective before its start.
    with graph.as_default():
        w = ops.wait(input=0)
        v = ref_var(local(BASE_A, 0))
        start = ops.all_reduce_async(event_id=w, inputs=[v], name="late_start")
        other = ops.all_reduce_n(input=[tf.constant([1.0 + rank])], op="sum", key="other")[0]
    sess.run(v.initializer)
    want = sum(1.0 + k for k in range(size))
    if rank == 0:
        sess.run(start)
        # A step that gives up on its Wait: the Wait fails, the start stays.
        try:
            sess.run(w, options=tf.compat.v1.RunOptions(timeout_in_ms=300))
            check(False, "a Wait whose step timed out returned")
        except tf.errors.DeadlineExceededError:
            pass
        waited = in_thread(w)
        time.sleep(0.5)  # the Wait takes the one inter-op thread first
        got = result(in_thread(other), "another collective while the Wait waited")
        check(not isinstance(got, Exception) and got[0] == want, f"the other collective: {got}")
        got = result(waited, "the Wait")
        check(not isinstance(got, Exception) and got == 0, f"the Wait: {got}")
    else:
        check(sess.run(other)[0] == want, "the other collective")
        sess.run(start)
        sess.run(w)
    same(sess.run(v), mean(BASE_A, 0), "averaged after the late start")
    done("late")

elif case == "exit":
    # Each process's start has a name of its own: none ever runs.
    with graph.as_default():
        w = ops.wait(input=0)
        v = ref_var(local(BASE_A, 0))
        start = ops.all_reduce_async(event_id=w, inputs=[v], name=f"exit_start_{rank}")
        bye = ops.all_reduce_n(input=[tf.constant([1.0])], op="sum", key="bye")[0]
    sess.run(v.initializer)
    # The teardown at Python's exit, as the package arranges it: right after
    # the last collective on every process (a process that has left while
    # another still drives its controller fails that one).
    atexit.register(ctypes.CDLL(os.environ["QEL_OPS_LIB"]).qel_tf_shutdown)
    sess.run(start)
    in_thread(w, daemon=True)
    time.sleep(0.5)  # the Wait is waiting
    check(sess.run(bye)[0] == size, "bye")
    done("exit")

else:
    check(False, f"unknown case {case}")
