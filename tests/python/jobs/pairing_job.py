"""Programs whose processes differ a little: uneven data, retraces on one
process, overflow on one process under mixed precision, tf.compat.v1 graphs
run in different orders, missing gradients, mismatched collectives, a join
while a reduction is in flight.  Each case ends with identical weights on
every process or with the named error.

Usage: pairing_job.py CASE...  (every case when none is named)."""
import re
import sys
import threading
import time
import warnings

import numpy as np

from common import check, done, late, tf

import keras  # noqa: E402
import qel_tensorflow as qel  # noqa: E402

qel.init()
r, n = qel.rank(), qel.size()


def same_everywhere(values, what):
    """Every process holds the same arrays (bit for bit)."""
    for i, v in enumerate(values):
        v = np.asarray(v)
        flat = tf.constant(v.reshape([1, -1]).view(np.uint8))
        everyone = qel.allgather(flat, name=f"check/{what}/{i}").numpy()
        for k in range(n):
            check(np.array_equal(everyone[k], everyone[0]), f"{what}: array {i} differs on process {k}")


def weights(model):
    return [v.numpy() for v in model.variables]


def dense_model(seed, dtype="float32"):
    keras.utils.set_random_seed(seed)
    return keras.Sequential([keras.Input((5,), dtype=dtype), keras.layers.Dense(8, activation="relu",
                                                                                 dtype=dtype),
                             keras.layers.Dense(1, dtype=dtype)])


def data(samples, seed=7):
    rng = np.random.RandomState(seed)
    x = rng.normal(size=[samples, 5]).astype(np.float32)
    y = x.sum(axis=1, keepdims=True)
    return x[r::n], y[r::n]


def fit_uneven(samples, batch, what):
    model = dense_model(1)
    model.compile(optimizer=qel.DistributedOptimizer(keras.optimizers.SGD(0.01, momentum=0.5)),
                  loss="mse")
    x, y = data(samples)
    model.fit(x, y, batch_size=batch, epochs=2, verbose=0,
              callbacks=[qel.callbacks.BroadcastGlobalVariablesCallback(0)])
    same_everywhere(weights(model) + [v.numpy() for v in model.optimizer.variables], what)


def case_fit_uneven_last_batch():
    # 97 samples: the processes' last batches differ in size (one retraces).
    fit_uneven(97, 7, "fit, uneven last batch")


def case_fit_uneven_steps():
    # 97 samples, batch 8: the processes take different numbers of steps.
    fit_uneven(97, 8, "fit, uneven step counts")


def case_loop_uneven_last_batch():
    model = dense_model(2)
    opt = keras.optimizers.SGD(0.01)
    qel.broadcast_variables(model.variables, root_rank=0)

    @tf.function
    def step(x, y):
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((model(x) - y) ** 2)
        tape = qel.DistributedGradientTape(tape)
        grads = tape.gradient(loss, model.trainable_variables)
        opt.apply_gradients(zip(grads, model.trainable_variables))
        return loss

    x, y = data(97)
    for i in range(0, 49, 7):  # numpy slices: the short last one retraces
        if i < len(x):
            step(x[i:i + 7], y[i:i + 7])
        else:
            step(x[:0], y[:0])
    same_everywhere(weights(model), "custom loop, uneven last batch")


def overflow_data():
    """Process 1's first batch overflows float16; the others' do not."""
    x, y = data(64)
    if r == 1:
        x = x.copy()
        x[:8] *= 1e5
    return x, y


def case_mixed_precision_compile():
    for wrap in ("compile", "distributed_outside", "loss_scale_outside"):
        keras.mixed_precision.set_global_policy("mixed_float16")
        try:
            model = dense_model(3)
            if wrap == "compile":
                opt = qel.DistributedOptimizer(keras.optimizers.SGD(0.01))
            elif wrap == "distributed_outside":
                opt = qel.DistributedOptimizer(
                    keras.optimizers.LossScaleOptimizer(keras.optimizers.SGD(0.01)))
            else:
                opt = keras.optimizers.LossScaleOptimizer(
                    qel.DistributedOptimizer(keras.optimizers.SGD(0.01)))
            model.compile(optimizer=opt, loss="mse")
            x, y = overflow_data()
            model.fit(x, y, batch_size=8, epochs=1, verbose=0,
                      callbacks=[qel.callbacks.BroadcastGlobalVariablesCallback(0)])
            scale = model.optimizer.dynamic_scale if hasattr(model.optimizer, "dynamic_scale") \
                else model.optimizer.inner_optimizer.dynamic_scale
            same_everywhere(weights(model) + [scale.numpy()], f"mixed precision, {wrap}")
            check(float(scale.numpy()) < 32768, f"{wrap}: the overflow halved the loss scale")
        finally:
            keras.mixed_precision.set_global_policy("float32")


def case_mixed_precision_loop():
    keras.mixed_precision.set_global_policy("mixed_float16")
    try:
        model = dense_model(4)
        opt = keras.optimizers.LossScaleOptimizer(keras.optimizers.SGD(0.01))
        qel.broadcast_variables(model.variables, root_rank=0)
        x, y = overflow_data()

        @tf.function
        def step(x, y):
            with tf.GradientTape() as tape:
                loss = opt.scale_loss(tf.reduce_mean((tf.cast(model(x), tf.float32) - y) ** 2))
            tape = qel.DistributedGradientTape(tape)
            grads = tape.gradient(loss, model.trainable_variables)
            opt.apply(grads, model.trainable_variables)

        for i in range(0, 64, 8):
            step(x[i:i + 8], y[i:i + 8])
        same_everywhere(weights(model) + [opt.dynamic_scale.numpy()], "mixed precision, custom loop")
    finally:
        keras.mixed_precision.set_global_policy("float32")


def case_float64_and_half_gradients():
    # Gradients of float64 (exact) and float16 variables take the fused path
    # in their own types.
    for dtype in ("float64", "float16"):
        model = dense_model(5, dtype)
        opt = keras.optimizers.SGD(0.01)
        qel.broadcast_variables(model.variables, root_rank=0)
        x, y = data(32)

        @tf.function
        def step(x, y):
            with tf.GradientTape() as tape:
                loss = tf.reduce_mean((model(x) - tf.cast(y, dtype)) ** 2)
            grads = qel.DistributedGradientTape(tape).gradient(loss, model.trainable_variables)
            check(all(g.dtype == dtype for g in grads), "gradient types")
            opt.apply_gradients(zip(grads, model.trainable_variables))

        for i in range(0, 16, 8):
            step(tf.cast(x[i:i + 8], dtype), y[i:i + 8])
        same_everywhere(weights(model), f"{dtype} model")


def case_v1_session_orders():
    # Two all-reduces in one graph, run in an order that differs by process.
    g = tf.Graph()
    with g.as_default():
        a = tf.compat.v1.placeholder(tf.float32, [4])
        b = tf.compat.v1.placeholder(tf.float32, [4])
        sa = qel.allreduce(a, op=qel.Sum)
        sb = qel.allreduce(b, op=qel.Sum)
        with tf.compat.v1.Session(graph=g) as sess:
            for i in range(60):
                va = np.full([4], 1.0 + r, np.float32)
                vb = np.full([4], 100.0 * (1 + r), np.float32)
                first, second = (sa, sb) if (i + r) % 2 else (sb, sa)
                out = sess.run([first, second], {a: va, b: vb})
                got = dict(zip([id(first), id(second)], out))
                check(np.all(got[id(sa)] == sum(1.0 + k for k in range(n))), f"run {i}: a's sum")
                check(np.all(got[id(sb)] == sum(100.0 * (1 + k) for k in range(n))), f"run {i}: b's sum")


def case_v1_gradients_of_one_op():
    # Separate tf.gradients of the outputs of one grouped_reducescatter,
    # fetched in one run: each gradient pairs with its own on every process,
    # whichever of the two a process runs first (each delays another one).
    g = tf.Graph()
    with g.as_default():
        a, b = (tf.compat.v1.placeholder(tf.float32, [2 * n, 3]) for _ in range(2))
        wa, wb = (tf.compat.v1.placeholder(tf.float32, [2, 3]) for _ in range(2))
        ra, rb = qel.grouped_reducescatter([a, b], op=qel.Sum)
        ga = tf.gradients(tf.reduce_sum(ra * late(wa, r % 2 == 0, 0.2)), a)[0]
        gb = tf.gradients(tf.reduce_sum(rb * late(wb, r % 2 == 1, 0.2)), b)[0]
        # A key given twice in one graph cannot be told apart: refused.
        x = tf.ones([2])
        qel.ops().all_reduce_n(input=[x], op="sum", key="twice")
        try:
            qel.ops().all_reduce_n(input=[x], op="sum", key="twice")
            check(False, "a key given twice in one graph must be refused")
        except ValueError as e:
            check("AllReduceN key='twice': another collective of this graph has the same key" in str(e),
                  str(e))
        with tf.compat.v1.Session(graph=g) as sess:
            for i in range(3):
                def w(base, k):
                    return np.full([2, 3], base + k + 10.0 * i, np.float32)
                got_a, got_b = sess.run([ga, gb], {a: np.zeros([2 * n, 3]), b: np.zeros([2 * n, 3]),
                                                   wa: w(1.0, r), wb: w(100.0, r)})
                # A sum's gradient: every process's gathered, times n.
                check(np.array_equal(got_a, n * np.concatenate([w(1.0, k) for k in range(n)])),
                      f"run {i}: a's gradient {got_a.tolist()}")
                check(np.array_equal(got_b, n * np.concatenate([w(100.0, k) for k in range(n)])),
                      f"run {i}: b's gradient {got_b.tolist()}")


class WithUnusedLayer(keras.Model):
    """A layer whose variables get no gradient (plain Keras warns and trains)."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.unused = keras.layers.Dense(3), keras.layers.Dense(1), keras.layers.Dense(2)
        self.unused.build((None, 5))

    def call(self, x):
        return self.b(self.a(x))


def case_missing_gradients():
    model = WithUnusedLayer()
    model.compile(optimizer=qel.DistributedOptimizer(keras.optimizers.SGD(0.01)), loss="mse")
    x, y = data(16)
    model(x)
    qel.broadcast_variables(model.variables, root_rank=0)
    model.fit(x, y, batch_size=8, epochs=1, verbose=0)
    same_everywhere(weights(model), "fit with a layer without gradients")
    unused = model.unused
    variables = model.trainable_variables
    # Every process lacks the same gradients: they stay None, with a warning.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((model(x) - y) ** 2)
        grads = qel.DistributedGradientTape(tape).gradient(loss, variables)
    missing = [v.path for v, g in zip(variables, grads) if g is None]
    check(sorted(missing) == sorted(v.path for v in unused.trainable_variables), f"None passes: {missing}")
    check(any("no gradient for" in str(w.message) for w in caught), "one warning")

    # One process has a gradient where the others have none: the named error.
    @tf.function
    def step(x):
        with tf.GradientTape() as tape:
            out = model(x)
            if r == 1:
                out = out + tf.reduce_sum(unused(x))
            loss = tf.reduce_mean(out)
        return qel.DistributedGradientTape(tape).gradient(loss, variables)

    try:
        step(x)
        check(False, "a gradient on one process only must fail")
    except tf.errors.FailedPreconditionError as e:
        text = str(e)
        check("differs between processes" in text and
              any(f"differs is {v.path}" in text for v in unused.trainable_variables), text[-900:])


def case_mismatches():
    cases = [
        ("allreduce shape", lambda: qel.allreduce(tf.ones([2 + (r == 1)]), name="m1")),
        ("AllReduceN dtype", lambda: qel.ops().all_reduce_n(
            input=[tf.ones([2], tf.float16 if r == 1 else tf.float32)], op="sum", key="m2")),
        ("broadcast root", lambda: qel.broadcast(tf.ones([2]), root_rank=min(r, 1), name="m3")),
        ("broadcast shape", lambda: qel.broadcast(tf.ones([1 + r]), name="m4")),
    ]
    for what, fn in cases:
        try:
            fn()
            check(False, f"{what}: no error")
        except tf.errors.FailedPreconditionError as e:
            first = str(e).split("}}")[-1].strip()
            check("differs between processes, and no data was moved" in first and
                  re.search(r"process(es)? [\d,]*\b1\b", first), f"{what}: {first[:400]}")
    # Everything still pairs afterwards.
    check(float(qel.allreduce(tf.ones([1]), op=qel.Sum, name="after")[0]) == n, "after the errors")


def case_join_with_reduction_in_flight():
    # The last process hands over an all-reduce, then joins while it still
    # waits for the others (both travel in the same agreement round, as a
    # round for an earlier all-reduce is under way): the average counts its
    # tensor everywhere.
    got = {}

    def reduce(name):
        try:
            got[name] = qel.allreduce(tf.fill([3], float(r + 1)), op=qel.Average, name=name).numpy()
        except tf.errors.OpError as e:
            got[name] = e.message

    if r == n - 1:
        threads = [threading.Thread(target=reduce, args=(name,)) for name in ("early", "in_flight")]
        for t in threads:
            t.start()
            time.sleep(1.0)  # handed over by now; the others come later
        qel.join()
        for t in threads:
            t.join()
    else:
        time.sleep(4.0)
        reduce("early")
        reduce("in_flight")
        qel.join()
    for name in ("early", "in_flight"):
        check(np.allclose(got[name], (n + 1) / 2), f"{name} with a join in flight: {got[name]}")


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}
for name in sys.argv[1:] or CASES:
    CASES[name]()
    done(name)
