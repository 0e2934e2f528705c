"""Two runs at once of one AllReduceN kernel (one graph run from two
threads of rank 0): exactly one of them is refused with the named error, the
other gets the sum once the other processes run the kernel; no run is lost.

Both runs of a trial leave a barrier together and reach the kernel at about
the same time, with input shapes new to it (the kernel takes a while to
record the shapes of its many inputs): the second comes while the first is
claiming the kernel."""
import queue
import threading

import numpy as np

from common import check, done, ops, tf

outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
rank, size = int(outs[0][0]), int(outs[1][0])

TRIALS, N = 40, 2000
REFUSED = "was invoked again before its previous invocation completed"
want = sum(1.0 + k for k in range(size))
barrier = threading.Barrier(2)


def together(value):
    if rank == 0:
        barrier.wait()
    return value


graph = tf.Graph()
with graph.as_default():
    shape = tf.compat.v1.placeholder(tf.int32, [None])
    x = tf.reshape(tf.py_function(together, [tf.constant(1.0 + rank)], tf.float32), shape)
    reduced = ops.all_reduce_n(input=[x] * N, op="sum", key="twice")[N - 1]
    go = ops.all_reduce_n(input=[tf.constant([1.0])], op="sum", key="go")[0]
sess = tf.compat.v1.Session(graph=graph, config=tf.compat.v1.ConfigProto(inter_op_parallelism_threads=4))

for t in range(TRIALS):
    feed = {shape: [1] * (2 + t % 5)}
    if rank == 0:
        results = queue.Queue()

        def run():
            try:
                results.put(sess.run(reduced, feed))
            except tf.errors.OpError as e:
                results.put(e)
        for _ in range(2):
            threading.Thread(target=run, daemon=True).start()
        got = []
        try:
            # The refused run ends first: the other waits for the others.
            got.append(results.get(timeout=60))
            sess.run(go)
            got.append(results.get(timeout=60))
        except queue.Empty:
            check(False, f"trial {t}: a run of the kernel never finished ({got})")
        errors = [g for g in got if isinstance(g, Exception)]
        check(len(errors) == 1 and isinstance(errors[0], tf.errors.FailedPreconditionError)
              and REFUSED in errors[0].message, f"trial {t}: {got}")
        sums = [g for g in got if not isinstance(g, Exception)]
        check(np.all(sums[0] == want), f"trial {t}: sum {sums[0]}")
    else:
        sess.run(go)
        check(np.all(sess.run(reduced, feed) == want), f"trial {t}: sum")
done("concurrent runs")
