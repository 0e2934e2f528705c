"""Behaviours a program written for the field's common data-parallel API
checks: Python objects in a tf.compat.v1 session, float16 scaling rounded
once, IndexedSlices refused where they cannot be reduced, alltoall's result,
the gradients of allgather, broadcast and reducescatter, the gradient of a
broadcast in a tf.compat.v1 graph, local sources of a tape and the in-place
broadcast_.

Each section prints "OK rank r: <section>" or one "FAIL rank r: <section>:
..." line and goes on with the next; the graph broadcast gradient comes last
(before its fix the root waited for ever)."""
import sys
import traceback

import numpy as np

from common import rank_env, tf

import keras  # noqa: E402
import qel_tensorflow as hvd  # noqa: E402

hvd.init()
r, n = hvd.rank(), hvd.size()
failed = []


class Failed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failed(what)


def section(name):
    """Runs the decorated function at once, reporting one line."""
    def run(fn):
        try:
            fn()
            print(f"OK rank {rank_env()}: {name}")
        except Exception as e:  # pylint: disable=broad-except
            text = str(e) if isinstance(e, Failed) else \
                traceback.format_exception_only(type(e), e)[-1].strip()
            print(f"FAIL rank {rank_env()}: {name}: {' '.join(text.split())[:600]}")
            failed.append(name)
        # Every process is at the same place before the next section.
        hvd.allreduce(tf.zeros([1]), name=f"after {name}")
        return fn
    return run


@section("objects in a tf.compat.v1 session")
def _():
    with tf.Graph().as_default(), tf.compat.v1.Session():
        got = hvd.broadcast_object({"rank": r, "x": [1, 2]}, root_rank=n - 1)
        expect(got == {"rank": n - 1, "x": [1, 2]}, f"broadcast_object {got!r}")
        got = hvd.allgather_object(("r", r, "x" * r))
        expect(got == [("r", k, "x" * k) for k in range(n)], f"allgather_object {got!r}")
    # Eager still works, and in a graph without a session the error says why.
    expect(hvd.broadcast_object(r, root_rank=0) == 0, "eager broadcast_object")
    with tf.Graph().as_default():
        try:
            hvd.allgather_object(r)
            raise Failed("no error without a session")
        except RuntimeError as e:
            expect("session" in str(e), str(e))


def halves(seed):
    return np.random.RandomState(seed).uniform(-100, 100, [17, 17, 17]).astype(np.float16)


@section("float16 scaled in float32, rounded once")
def _():
    f = 0.1915
    mine, everyone = halves(r), [halves(k).astype(np.float32) for k in range(n)]
    total = np.sum(everyone, axis=0, dtype=np.float32)
    pre = np.sum([e * np.float32(f) for e in everyone], axis=0, dtype=np.float32)
    x = tf.constant(mine)
    # (what, result, reference in float32)
    cases = [
        ("allreduce prescale", hvd.allreduce(x, op=hvd.Sum, prescale_factor=f), pre),
        ("allreduce postscale", hvd.allreduce(x, op=hvd.Sum, postscale_factor=f),
         total * np.float32(f)),
        ("allreduce both", hvd.allreduce(x, op=hvd.Sum, prescale_factor=f, postscale_factor=3.0),
         pre * np.float32(3.0)),
        ("grouped_allreduce", hvd.grouped_allreduce([x, x[0]], op=hvd.Sum, postscale_factor=f)[0],
         total * np.float32(f)),
        ("reducescatter", hvd.reducescatter(x, op=hvd.Sum, prescale_factor=f),
         np.array_split(pre, n)[r]),
        ("grouped_reducescatter",
         hvd.grouped_reducescatter([x], op=hvd.Sum, postscale_factor=f)[0],
         np.array_split(total * np.float32(f), n)[r]),
    ]
    for what, got, want in cases:
        want = want.astype(np.float16)
        got = got.numpy()
        off = int(np.sum(got != want))
        expect(got.dtype == np.float16 and off == 0,
               f"{what}: {off} of {want.size} elements differ, up to "
               f"{np.max(np.abs(got.astype(np.float32) - want.astype(np.float32)))}")
    # Compressed, the float32 tensor is scaled first, then travels as float16.
    wire = [(e + np.float32(0.01)) * np.float32(f) for e in everyone]
    want = np.sum([w.astype(np.float16) for w in wire], axis=0, dtype=np.float32)
    got = hvd.allreduce(tf.constant(everyone[r] + np.float32(0.01)), op=hvd.Sum, prescale_factor=f,
                        compression=hvd.Compression.fp16).numpy()
    off = int(np.sum(got != want.astype(np.float16).astype(np.float32)))
    expect(got.dtype == np.float32 and off == 0, f"fp16 compression: {off} elements differ")
    # Unscaled halves are not widened on the wire: the same as before.
    got = hvd.allreduce(x, op=hvd.Sum).numpy()
    expect(np.array_equal(got, total.astype(np.float16)), "unscaled float16 sum")


@section("IndexedSlices: only unscaled sums and averages")
def _():
    s = tf.IndexedSlices(tf.ones([1, 2]), tf.constant([r]), tf.constant([n, 2]))
    for fn in (hvd.allreduce, lambda t, **kw: hvd.grouped_allreduce([t], **kw)):
        for kwargs in ({"op": hvd.Min}, {"op": hvd.Max}, {"op": hvd.Product},
                       {"prescale_factor": 2.0}, {"op": hvd.Sum, "postscale_factor": 0.5}):
            try:
                fn(s, **kwargs)
                raise Failed(f"{kwargs}: no error")
            except NotImplementedError as e:
                expect("IndexedSlices" in str(e), str(e))
    got = tf.convert_to_tensor(hvd.allreduce(s, op=hvd.Sum)).numpy()
    expect(np.array_equal(got, np.ones([n, 2])), f"sum of slices {got}")


@section("alltoall: the tensor alone without splits")
def _():
    x = tf.reshape(tf.range(2 * n, dtype=tf.float32), [n, 2]) + 10 * r
    got = hvd.alltoall(x, name="a2a.plain")
    expect(isinstance(got, tf.Tensor), f"alltoall without splits gave {type(got).__name__}")
    want = np.array([[2 * r + 10 * k, 2 * r + 1 + 10 * k] for k in range(n)], np.float32)
    expect(np.array_equal(got.numpy(), want), f"alltoall {got}")
    out, received = hvd.alltoall(x, splits=[1] * n, name="a2a.splits")
    expect(np.array_equal(out.numpy(), want) and received.numpy().tolist() == [1] * n,
           f"alltoall with splits {out} {received}")
    got = tf.function(lambda t: hvd.alltoall(t, name="a2a.fn"))(x)
    expect(np.array_equal(got.numpy(), want), f"alltoall in a function {got}")


def upstream(k, shape):
    """Process k's gradient arriving at a collective's output."""
    return (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) + 1) * (k + 1)


@section("gradients of allgather, broadcast and reducescatter")
def _():
    rows = [k + 1 for k in range(n)]
    start = sum(rows[:r])
    out_shape = [sum(rows), 3]
    mean = np.mean([upstream(k, out_shape) for k in range(n)], axis=0)
    x = tf.Variable(tf.ones([rows[r], 3]))
    y = tf.Variable(tf.ones([2 * n, 3]))
    # (what, function of the variable, variable, upstream shape, want)
    cases = [
        ("allgather", lambda v: hvd.allgather(v, name="gg.ag"), x, out_shape,
         mean[start:start + rows[r]]),
        ("grouped_allgather", lambda v: hvd.grouped_allgather([v, v * 2], name="gg.gag")[0], x,
         out_shape, mean[start:start + rows[r]]),
        ("broadcast", lambda v: hvd.broadcast(v, root_rank=n - 1, name="gg.bc"), y, [2 * n, 3],
         np.mean([upstream(k, [2 * n, 3]) for k in range(n)], axis=0) if r == n - 1
         else np.zeros([2 * n, 3])),
        ("reducescatter sum", lambda v: hvd.reducescatter(v, op=hvd.Sum, name="gg.rs"), y,
         [2, 3], n * np.concatenate([upstream(k, [2, 3]) for k in range(n)])),
        ("reducescatter average", lambda v: hvd.reducescatter(v, name="gg.rsa"), y,
         [2, 3], np.concatenate([upstream(k, [2, 3]) for k in range(n)])),
    ]
    for what, fn, v, shape, want in cases:
        g_up = tf.constant(upstream(r, shape))
        for mode in ("eager", "function"):
            def grad():
                with tf.GradientTape() as tape:
                    loss = tf.reduce_sum(fn(v) * g_up)  # noqa: B023
                return tape.gradient(loss, v)  # noqa: B023
            g = grad() if mode == "eager" else tf.function(grad)()
            expect(g is not None and np.allclose(g.numpy(), want),
                   f"{what} ({mode}): {None if g is None else g.numpy().tolist()} != "
                   f"{np.asarray(want).tolist()}")


@section("local sources and broadcast_")
def _():
    keras.utils.set_random_seed(3)
    shared, own = keras.layers.Dense(2), keras.layers.Dense(2)
    inp = tf.constant(np.random.RandomState(r).normal(size=[4, 3]).astype(np.float32))
    shared(inp), own(inp)
    variables = shared.trainable_variables + own.trainable_variables

    def taped():
        with tf.GradientTape() as tape:
            loss = tf.reduce_sum(shared(inp) ** 2) + tf.reduce_sum(own(inp) ** 2)
        return tape, loss

    tape, loss = taped()
    raw = [g.numpy() for g in tape.gradient(loss, variables)]
    avg = [hvd.allreduce(g, name=f"ref{i}").numpy() for i, g in enumerate(raw)]
    # register_local_source: the local gradients are this process's own,
    # divided by n (scale_local_gradients), or left as they are.
    for scale in (True, False):
        tape, loss = taped()
        dtape = hvd.DistributedGradientTape(tape, scale_local_gradients=scale)
        for v in own.trainable_variables:
            dtape.register_local_source(v)
        got = dtape.gradient(loss, variables)
        div = n if scale else 1
        expect(all(np.allclose(a, b, atol=1e-6) for a, b in zip(got[:2], avg[:2])),
               f"registered (scale={scale}): shared not averaged")
        expect(all(np.allclose(a, b / div, atol=1e-6) for a, b in zip(got[2:], raw[2:])),
               f"registered (scale={scale}): local gradients reduced")
    # Partial tape: the local and the global gradients apart, as (gradient,
    # variable) pairs in the order of the sources.
    tape, loss = taped()
    ptape = hvd.PartialDistributedGradientTape(tape, local_layers=[own])
    local, shared_pairs = ptape.get_local_and_global_gradients(loss, variables)
    expect([id(v) for _, v in local] == [id(v) for v in own.trainable_variables] and
           [id(v) for _, v in shared_pairs] == [id(v) for v in shared.trainable_variables],
           "local and global: variables")
    expect(all(np.allclose(g, b / n, atol=1e-6) for (g, _), b in zip(local, raw[2:])) and
           all(np.allclose(g, b, atol=1e-6) for (g, _), b in zip(shared_pairs, avg[:2])),
           "local and global: gradients")
    # broadcast_: in place, eager and in a tf.compat.v1 graph.
    vs = [tf.Variable(tf.fill([3], float(r))), tf.Variable(tf.constant(r, tf.int32))]
    hvd.broadcast_(vs, root_rank=n - 1)
    expect(np.array_equal(vs[0].numpy(), [n - 1] * 3) and int(vs[1].numpy()) == n - 1,
           f"broadcast_ eager {[v.numpy() for v in vs]}")
    with tf.Graph().as_default():
        v = tf.compat.v1.Variable(tf.fill([2], float(r + 5)))
        op = hvd.broadcast_([v], 0, name="bcast_graph")
        with tf.compat.v1.Session() as sess:
            sess.run(v.initializer)
            sess.run(op)
            expect(np.array_equal(sess.run(v), [5.0, 5.0]), f"broadcast_ graph {sess.run(v)}")


@section("gradient of broadcast in a tf.compat.v1 graph")
def _():
    with tf.Graph().as_default():
        x = tf.constant([1.0, 2.0, 3.0]) * (r + 1)
        y = hvd.broadcast(x, root_rank=0, name="graph_bcast")
        g = tf.gradients(y * (r + 1.0), x)[0]
        with tf.compat.v1.Session() as sess:
            got = sess.run(g)
    want = np.full(3, np.mean([k + 1.0 for k in range(n)])) if r == 0 else np.zeros(3)
    expect(np.allclose(got, want), f"{got} != {want}")


print(f"rank {r}: {len(failed)} failed", flush=True)
sys.exit(1 if failed else 0)
