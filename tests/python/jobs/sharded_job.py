"""DistributedOptimizer(shard_optimizer_state=True) beside the unsharded
optimizer, for a table of optimizers (Keras 3, or tf_keras with
TF_USE_LEGACY_KERAS=1).

  sharded_job.py <dir> even|odd [save]   the even or odd rows of the table
  sharded_job.py <dir> load              continue from what save wrote

For each optimizer two copies of one model start from the same weights and
train on the same data (each process its own): a custom-loop step
(GradientTape, apply_gradients), a fit epoch of two steps, and a
train_on_batch.  Checks after each: the same weights (bit for bit for
element-wise updates; within 1e-5 relative where norms are combined), the
same iterations, and per process about 1/P of the optimizer state.

save: a sharded model fitted with the package's ModelCheckpoint (the model,
and the weights alone, every epoch), then save_model (every process); in a
child process plain Keras finds in both files the whole state, the unsharded
optimizer's; model.save on one process refused.  load (at another process
count): load_model(shard_optimizer_state=True) and the unsharded load_model
of the same file train on identically."""
import os
import subprocess
import sys

import linebuf  # noqa: F401
import numpy as np
import tensorflow as tf

import qel_tensorflow as qel

LEGACY = os.environ.get("TF_USE_LEGACY_KERAS") == "1"
if LEGACY:
    import tf_keras as keras
else:
    import keras

info = qel.init()
r, n = info.rank, info.size
folder, mode = sys.argv[1], sys.argv[2]


def check(cond, what):
    if not cond:
        print(f"FAIL rank {r}: {what}", flush=True)
        os._exit(1)


def done(what):
    print(f"OK rank {r}: {what}", flush=True)


O = keras.optimizers
schedule = O.schedules.ExponentialDecay(0.02, decay_steps=2, decay_rate=0.5)
# (name, optimizer, exact[, DistributedOptimizer's arguments]): exact means
# bit for bit.
CASES = [
    ("sgd_momentum", lambda: O.SGD(0.05, momentum=0.9), True),
    ("sgd_nesterov", lambda: O.SGD(0.05, momentum=0.9, nesterov=True), True),
    ("adam", lambda: O.Adam(0.01), True),
    ("adam_schedule", lambda: O.Adam(schedule), True),
    ("adamw", lambda: O.AdamW(0.01, weight_decay=0.1), True),
    # tf_keras's RMSprop in a traced step differs in the last bit of a few
    # elements (its rsqrt), so within 1e-5 there.
    ("rmsprop", lambda: O.RMSprop(0.01, momentum=0.5), not LEGACY),
    ("adagrad", lambda: O.Adagrad(0.1), True),
    ("adadelta", lambda: O.Adadelta(1.0), True),
    ("adamax", lambda: O.Adamax(0.01), True),
    ("nadam", lambda: O.Nadam(0.01), True),
    ("lion", lambda: O.Lion(0.001), True),
    ("ftrl", lambda: O.Ftrl(0.1, l1_regularization_strength=0.01), True),
    ("clipvalue", lambda: O.SGD(0.1, clipvalue=0.01), True),
    ("clipnorm", lambda: O.Adam(0.01, clipnorm=0.05), False),
    ("global_clipnorm", lambda: O.SGD(0.1, global_clipnorm=0.05), False),
    # DistributedOptimizer's arguments too: two calls to one update.
    ("adam_passes", lambda: O.Adam(0.01), True,
     {"backward_passes_per_step": 2, "average_aggregated_gradients": True}),
]
rng = np.random.RandomState(10 + r)
x = rng.normal(size=[24, 11]).astype(np.float32)
y = rng.normal(size=[24, 5]).astype(np.float32)


def make_model():
    keras.utils.set_random_seed(7)  # the same weights on every process
    return keras.Sequential([keras.Input((11,)), keras.layers.Dense(37, activation="tanh"),
                             keras.layers.Dense(23, activation="tanh"), keras.layers.Dense(5)])


def tape_step(model, optimizer, xb, yb):
    with tf.GradientTape() as tape:
        loss = tf.reduce_mean(tf.square(model(xb) - yb))
    grads = tape.gradient(loss, model.trainable_variables)
    optimizer.apply_gradients(zip(grads, model.trainable_variables))


def variables_of(optimizer):
    v = optimizer.variables
    return list(v() if callable(v) else v)


def slot_elements(optimizer):
    """Elements of the optimizer's state that has a model variable's shape or
    a piece of it (iterations and learning rate left out)."""
    shards = getattr(optimizer, "_qel_box", None)
    if shards is not None:
        shards = shards.shards
        return sum(int(np.prod(v.shape)) for v in variables_of(shards.inner)
                   if id(v) in shards.slot_of)
    # The gradients' local sums of backward_passes_per_step are no state.
    return sum(int(np.prod(v.shape)) for v in variables_of(optimizer) if len(v.shape) > 0
               and "qel_accumulated" not in f"{getattr(v, 'path', '')} {v.name}")


def compare(a, b, exact, what):
    for i, (u, v) in enumerate(zip(a.get_weights(), b.get_weights())):
        if exact:
            check(np.array_equal(u, v), f"{what}: weight {i} differs by "
                  f"{np.max(np.abs(u - v))}")
        else:
            check(np.allclose(u, v, rtol=1e-5, atol=1e-7), f"{what}: weight {i} differs by "
                  f"{np.max(np.abs(u - v))}")


def sharded(optimizer, **more):
    return qel.DistributedOptimizer(optimizer, shard_optimizer_state=True, bucket_bytes=2000,
                                    **more)


def optimizer_cases():
    total = sum(int(np.prod(w.shape)) for w in make_model().trainable_weights)
    rows = CASES[0::2] if mode == "even" else CASES[1::2]
    if r == 0:
        print("cases: " + " ".join(row[0] for row in rows), flush=True)
    for name, make, exact, *more in rows:
        more = more[0] if more else {}
        models = [make_model(), make_model()]
        optimizers = [qel.DistributedOptimizer(make(), **more), sharded(make(), **more)]
        for m, o in zip(models, optimizers):
            m.compile(optimizer=o, loss="mse")
        for m, o in zip(models, optimizers):
            tape_step(m, o, x[:4], y[:4])
        compare(*models, exact, f"{name}: custom loop")
        for m in models:
            m.fit(x[4:12], y[4:12], batch_size=4, epochs=1, verbose=0, shuffle=False)
        compare(*models, exact, f"{name}: fit")
        for m in models:
            m.train_on_batch(x[12:16], y[12:16])
        compare(*models, exact, f"{name}: train_on_batch")
        updates = 4 // more.get("backward_passes_per_step", 1)
        check(int(optimizers[0].iterations) == int(optimizers[1].iterations) == updates,
              f"{name}: iterations {int(optimizers[0].iterations)} "
              f"{int(optimizers[1].iterations)}")
        full, mine = slot_elements(optimizers[0]), slot_elements(optimizers[1])
        slots = full // total
        check(slots * total == full, f"{name}: {full} state elements for {total} parameters")
        # The pieces: about 1/P each (a few elements apart), all of them together.
        check(abs(mine - full / n) <= 0.03 * full, f"{name}: {mine} of {full} state elements")
        everyone = qel.allreduce(tf.constant([float(mine)]), op=qel.Sum, name=f"check/{name}")
        check(int(everyone.numpy()[0]) == full, f"{name}: the pieces hold {everyone} of {full}")
        done(f"case {name} {'bit for bit' if exact else 'within 1e-5'}, state {mine} of {full}")


PATH = os.path.join(folder, "sharded.keras")


def save():
    model = make_model()
    model.compile(optimizer=sharded(O.Adam(0.01)), loss="mse")
    checkpoints = [qel.keras.callbacks.ModelCheckpoint(os.path.join(folder, "ckpt-{epoch}.keras")),
                   qel.keras.callbacks.ModelCheckpoint(
                       os.path.join(folder, "w-{epoch}.weights.h5"), save_weights_only=True)]
    model.fit(x[:12], y[:12], batch_size=4, epochs=2, verbose=0, shuffle=False,
              callbacks=checkpoints)
    for name in ("ckpt-1.keras", "ckpt-2.keras", "w-1.weights.h5", "w-2.weights.h5"):
        check(os.path.exists(os.path.join(folder, name)), f"ModelCheckpoint: no {name}")
    try:
        model.save(os.path.join(folder, f"alone{r}.keras"))
        check(False, "model.save of a sharded optimizer went through")
    except RuntimeError as error:
        check("save_model" in str(error), f"model.save's error: {error}")
    check(not os.path.exists(os.path.join(folder, f"alone{r}.keras")), "model.save left a file")
    model.save_weights(os.path.join(folder, f"weights{r}.weights.h5"))
    check(os.path.exists(os.path.join(folder, f"weights{r}.weights.h5")), "save_weights")
    qel.keras.save_model(model, PATH)
    check(os.path.exists(PATH), "no file after save_model")
    check(sorted(f for f in os.listdir(folder) if f.startswith(".")) == [],
          "a temporary file is left")
    done("model.save refused, save_weights, ModelCheckpoint, save_model")

    reference = make_model()
    reference.compile(optimizer=qel.DistributedOptimizer(O.Adam(0.01)), loss="mse")
    reference.fit(x[:12], y[:12], batch_size=4, epochs=2, verbose=0, shuffle=False)
    compare(model, reference, True, "sharded beside unsharded")
    if r != 0:
        return
    # Plain Keras, without the package, in a child process: the whole state
    # is in the files (the unsharded optimizer's, as the same training gives).
    np.savez(os.path.join(folder, "expected.npz"),
             *[np.asarray(v) for v in variables_of(reference.optimizer)])
    np.savez(os.path.join(folder, "weights.npz"), *reference.get_weights())
    code = ("import sys, numpy as np\n"
            + ("import tf_keras as keras\n" if LEGACY else "import keras\n")
            + "e, w = np.load(sys.argv[1]), np.load(sys.argv[2])\n"
            "for path in sys.argv[3:]:\n"
            "    m = keras.models.load_model(path)\n"
            "    v = m.optimizer.variables\n"
            "    v = list(v() if callable(v) else v)\n"
            "    assert len(v) == len(e.files), (len(v), len(e.files))\n"
            "    for i, a in enumerate(v):\n"
            "        assert np.array_equal(np.asarray(a), e[f'arr_{i}']), i\n"
            "    for i, a in enumerate(m.get_weights()):\n"
            "        assert np.array_equal(a, w[f'arr_{i}']), i\n"
            "    print('plain load', path[-12:], len(v), 'variables, iterations',"
            " int(m.optimizer.iterations))\n")
    child = subprocess.run([sys.executable, "-c", code, os.path.join(folder, "expected.npz"),
                            os.path.join(folder, "weights.npz"), PATH,
                            os.path.join(folder, "ckpt-2.keras")],
                           capture_output=True, text=True, timeout=300)
    check(child.returncode == 0 and child.stdout.count("iterations 6") == 2,
          f"plain load: {child.stdout[-2000:]} {child.stderr[-3000:]}")
    done(" / ".join(child.stdout.strip().splitlines()))


def load():
    """The same batch on every process: the unsharded optimizer at this
    process count is the reference."""
    batch = np.random.RandomState(99)
    xs, ys = batch.normal(size=[8, 11]).astype(np.float32), \
        batch.normal(size=[8, 5]).astype(np.float32)
    loaded = qel.keras.load_model(PATH, shard_optimizer_state=True)
    plain = qel.keras.load_model(PATH)
    check(getattr(loaded.optimizer, "_qel_sharded", False), "load_model: not sharded")
    check(int(loaded.optimizer.iterations) == 6, "load_model: iterations")
    compare(loaded, plain, True, "loaded")
    for m in (loaded, plain):
        m.fit(xs, ys, batch_size=4, epochs=1, verbose=0, shuffle=False)
    compare(loaded, plain, True, "loaded and trained on")
    done(f"load_model(shard_optimizer_state=True) at {n} processes trains on identically")


if mode == "load":
    load()
else:
    optimizer_cases()
    if "save" in sys.argv[3:]:
        save()
