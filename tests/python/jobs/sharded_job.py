"""DistributedOptimizer(shard_optimizer_state=True) beside the unsharded
optimizer, in one job, for a table of optimizers (Keras 3, or tf_keras with
TF_USE_LEGACY_KERAS=1).  Usage: sharded_job.py <dir>

For each optimizer two copies of one model start from the same weights and
train on the same data (each process its own): two custom-loop steps
(GradientTape, apply_gradients), a fit epoch of three steps, and a
train_on_batch.  Checks after each: the same weights (bit for bit for
element-wise updates; within 1e-5 relative where norms are combined), the
same iterations, and per process about 1/P of the optimizer state.  Then
save_model (every process) of a sharded model, a plain Keras load in a child
process with the whole state, model.save on one process refused, and
load_model(shard_optimizer_state=True) training on exactly like the model
that was saved."""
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
folder = sys.argv[1]


def check(cond, what):
    if not cond:
        print(f"FAIL rank {r}: {what}", flush=True)
        os._exit(1)


def done(what):
    print(f"OK rank {r}: {what}", flush=True)


O = keras.optimizers
schedule = O.schedules.ExponentialDecay(0.02, decay_steps=2, decay_rate=0.5)
# (name, optimizer, exact): exact means bit for bit.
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
    return sum(int(np.prod(v.shape)) for v in variables_of(optimizer) if len(v.shape) > 0)


def compare(a, b, exact, what):
    for i, (u, v) in enumerate(zip(a.get_weights(), b.get_weights())):
        if exact:
            check(np.array_equal(u, v), f"{what}: weight {i} differs by "
                  f"{np.max(np.abs(u - v))}")
        else:
            check(np.allclose(u, v, rtol=1e-5, atol=1e-7), f"{what}: weight {i} differs by "
                  f"{np.max(np.abs(u - v))}")


total = sum(int(np.prod(w.shape)) for w in make_model().trainable_weights)
for name, make, exact in CASES:
    models = [make_model(), make_model()]
    optimizers = [qel.DistributedOptimizer(make()),
                  qel.DistributedOptimizer(make(), shard_optimizer_state=True, bucket_bytes=2000)]
    for m, o in zip(models, optimizers):
        m.compile(optimizer=o, loss="mse")
    for step in range(2):
        for m, o in zip(models, optimizers):
            tape_step(m, o, x[step * 4:step * 4 + 4], y[step * 4:step * 4 + 4])
        compare(*models, exact, f"{name}: custom loop step {step}")
    for m in models:
        m.fit(x[:12], y[:12], batch_size=4, epochs=1, verbose=0, shuffle=False)
    compare(*models, exact, f"{name}: fit")
    for m in models:
        m.train_on_batch(x[12:16], y[12:16])
    compare(*models, exact, f"{name}: train_on_batch")
    check(int(optimizers[0].iterations) == int(optimizers[1].iterations) == 6,
          f"{name}: iterations {int(optimizers[0].iterations)} {int(optimizers[1].iterations)}")
    full, mine = slot_elements(optimizers[0]), slot_elements(optimizers[1])
    slots = full // total
    check(slots * total == full, f"{name}: {full} state elements for {total} parameters")
    # The pieces: about 1/P each (a few elements apart), all of them together.
    check(abs(mine - full / n) <= 0.03 * full, f"{name}: {mine} of {full} state elements")
    everyone = qel.allreduce(tf.constant([float(mine)]), op=qel.Sum, name=f"check/{name}")
    check(int(everyone.numpy()[0]) == full, f"{name}: the pieces hold {everyone} of {full}")
    done(f"{name} {'bit for bit' if exact else 'within 1e-5'}, state {mine} of {full}")

# Saving a sharded model: every process calls save_model; a plain load has
# the whole state; a load at this process count trains on as the original.
path = os.path.join(folder, "sharded.keras")
model = make_model()
model.compile(optimizer=qel.DistributedOptimizer(O.Adam(0.01), shard_optimizer_state=True,
                                                 bucket_bytes=2000), loss="mse")
model.fit(x[:12], y[:12], batch_size=4, epochs=1, verbose=0, shuffle=False)
try:
    model.save(os.path.join(folder, f"alone{r}.keras"))
    check(False, "model.save of a sharded optimizer went through")
except RuntimeError as error:
    check("save_model" in str(error), f"model.save's error: {error}")
check(not os.path.exists(os.path.join(folder, f"alone{r}.keras")), "model.save left a file")
model.save_weights(os.path.join(folder, f"weights{r}.weights.h5"))
check(os.path.exists(os.path.join(folder, f"weights{r}.weights.h5")), "save_weights")
qel.keras.save_model(model, path)
check(os.path.exists(path), "no file after save_model")
check(sorted(f for f in os.listdir(folder) if f.startswith(".")) == [], "a temporary file is left")
done("model.save refused, save_weights, save_model")

reference = make_model()
reference.compile(optimizer=qel.DistributedOptimizer(O.Adam(0.01)), loss="mse")
reference.fit(x[:12], y[:12], batch_size=4, epochs=1, verbose=0, shuffle=False)
if r == 0:
    # Plain Keras, without the package, in a child process: the whole state
    # is in the file (the unsharded optimizer's, as the same training gives).
    np.savez(os.path.join(folder, "expected.npz"),
             *[np.asarray(v) for v in variables_of(reference.optimizer)])
    code = ("import sys, numpy as np\n"
            + ("import tf_keras as keras\n" if LEGACY else "import keras\n")
            + "m = keras.models.load_model(sys.argv[1])\n"
            "v = m.optimizer.variables\n"
            "v = list(v() if callable(v) else v)\n"
            "e = np.load(sys.argv[2])\n"
            "assert len(v) == len(e.files), (len(v), len(e.files))\n"
            "for i, a in enumerate(v):\n"
            "    assert np.array_equal(np.asarray(a), e[f'arr_{i}']), i\n"
            "print('plain load', len(v), 'variables, iterations', int(m.optimizer.iterations))\n")
    child = subprocess.run([sys.executable, "-c", code, path,
                            os.path.join(folder, "expected.npz")],
                           capture_output=True, text=True, timeout=300)
    check(child.returncode == 0 and "iterations 3" in child.stdout,
          f"plain load: {child.stdout[-2000:]} {child.stderr[-3000:]}")
    done(child.stdout.strip())

loaded = qel.keras.load_model(path, shard_optimizer_state=True)
check(getattr(loaded.optimizer, "_qel_sharded", False), "load_model: not sharded")
check(int(loaded.optimizer.iterations) == 3, "load_model: iterations")
for m in (loaded, model, reference):
    m.fit(x[12:20], y[12:20], batch_size=4, epochs=1, verbose=0, shuffle=False)
compare(loaded, model, True, "loaded and trained on")
compare(loaded, reference, True, "loaded beside unsharded")
done("load_model(shard_optimizer_state=True) trains on identically")
