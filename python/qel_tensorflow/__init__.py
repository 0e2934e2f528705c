"""Data-parallel training across processes for TensorFlow.

    import qel_tensorflow as qel
    qel.init()                                   # every process, first
    qel.broadcast_variables(model.variables)     # start from rank 0's weights
    with tf.GradientTape() as tape:
        loss = ...
    grads = qel.DistributedGradientTape(tape).gradient(loss, model.trainable_variables)

Run with ``mpirun -np N python train.py``.

One rule comes from the fused all-reduce: every ``AllReduceN`` op that has
run once in a process must run in every step after it, and all of them run
in the same order on every process.  ``allreduce_n`` and
``DistributedGradientTape`` therefore use it only inside a ``tf.function``
whose graph runs every step, one fused op per function; in eager mode, and
for occasional reductions (metrics, a final comparison of weights), the
package uses the synchronous ``AllReduce`` and ``Bcast`` ops, which have no
such rule.  Keep the training step's input shapes fixed (for example
``drop_remainder=True``): a retraced function builds a second fused op while
the first one's graph still lives, and the step then waits for the first.
"""
import collections
import os
import sys
import weakref

import tensorflow as tf

from qel_tensorflow import _device

__all__ = [
    "init", "rank", "size", "local_rank", "local_size", "is_initialized",
    "allreduce_n", "allreduce", "broadcast", "broadcast_variables",
    "allreduce_async", "wait", "DistributedGradientTape", "DistributedOptimizer",
    "BroadcastGlobalVariablesCallback", "library_path", "ops",
]

LIBRARY_NAME = "libqel_MDR_ops.so"

Info = collections.namedtuple("Info", "rank size local_rank local_size gpu")

_ops = None
_info = None

# Element types each op has kernels for (CPU; a GPU build adds none that the
# CPU lacks, except half for AllReduce, which the package sums as float).
_ALLREDUCE_N_TYPES = (tf.float32, tf.float16)
_BCAST_TYPES = (tf.int64, tf.int32, tf.uint16, tf.int16, tf.uint8, tf.int8, tf.float16,
                tf.bfloat16, tf.float32, tf.float64, tf.complex64, tf.complex128, tf.bool,
                tf.string)
_ALLREDUCE_TYPES = (tf.float32, tf.float16)


def library_path():
    """Path of the op library: beside this package when installed, else the
    build tree of the source checkout."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(here, LIBRARY_NAME),
                  os.path.join(here, "..", "..", "build", "lib", LIBRARY_NAME)]
    for path in candidates:
        if os.path.exists(path):
            return os.path.abspath(path)
    raise ImportError(
        f"qel_tensorflow: {LIBRARY_NAME} not found (looked in {', '.join(candidates)}); "
        "build the project with 'make setup' or install it with "
        "'pip install --no-build-isolation .'")


def ops():
    """The loaded op library (snake_case wrappers of the six ops)."""
    global _ops
    if _ops is None:
        _ops = tf.load_op_library(library_path())
    return _ops


def _launcher_local_rank():
    for var in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "MV2_COMM_WORLD_LOCAL_RANK",
                "PMIX_LOCAL_RANK", "SLURM_LOCALID"):
        value = os.environ.get(var)
        if value is not None and value.strip().isdigit():
            return int(value)
    return None


def _end_job_on_uncaught_exception():
    """An uncaught exception on one process must end the whole job: the other
    processes would otherwise wait in a collective for ever.  Print the
    traceback as usual, then leave at once with status 1 (without the
    orderly MPI shutdown, which would wait for the others); the launcher then
    ends the job."""
    previous = sys.excepthook

    def hook(kind, value, tb):
        try:
            previous(kind, value, tb)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(1)

    sys.excepthook = hook


def init(gpu=None, mode="auto", dbg=False):
    """Initialise this process; call it once, before any other function.

    gpu: the GPU to bind to; by default the launcher's local rank, else 0.
    mode: the collective library's mode ("auto", "mpi" or "nccl").
    dbg: a trace line for every collective call.
    Returns Info(rank, size, local_rank, local_size, gpu); gpu is -1 without
    a usable GPU.  Later calls return the first result.
    """
    global _info
    if _info is not None:
        return _info
    gpu = _device.bind_gpu(gpu, _launcher_local_rank())
    if not mode:
        raise ValueError("qel_tensorflow.init: mode must not be empty; use 'auto', 'mpi' or 'nccl'")
    with tf.device("/CPU:0"):
        outs = ops().init(user_gpuid=tf.constant([int(gpu)], tf.int32), mode=str(mode),
                          dbg=bool(dbg))
    _info = Info(*(int(t.numpy()[0]) for t in outs))
    _end_job_on_uncaught_exception()
    return _info


def is_initialized():
    return _info is not None


def _require_init(what):
    if _info is None:
        raise RuntimeError(f"qel_tensorflow.{what}: call qel_tensorflow.init() first, "
                           "once per process, before any other qel_tensorflow function")
    return _info


def rank():
    return _require_init("rank").rank


def size():
    return _require_init("size").size


def local_rank():
    return _require_init("local_rank").local_rank


def local_size():
    return _require_init("local_size").local_size


def _check_dtype(what, tensor, allowed):
    if tensor.dtype not in allowed:
        names = ", ".join(d.name for d in allowed)
        raise TypeError(f"qel_tensorflow.{what}: tensors of type {tensor.dtype.name} are not "
                        f"supported; use one of: {names} (cast with tf.cast first)")


def _as_tensor(value):
    if isinstance(value, tf.IndexedSlices):
        return tf.convert_to_tensor(value)
    if isinstance(value, tf.Variable):
        return value.read_value()
    return tf.convert_to_tensor(value)


def _chained(fn, tensors):
    """Apply a synchronous collective op to each tensor, one after another.

    The synchronous ops pair their calls across processes by order, so inside
    a graph each one waits for the previous one."""
    results = []
    for t in tensors:
        with tf.control_dependencies(results[-1:]):
            results.append(fn(t))
    return results


def allreduce(tensor, average=False):
    """Sum (or average) one tensor across all processes, synchronously."""
    info = _require_init("allreduce")
    tensor = _as_tensor(tensor)
    _check_dtype("allreduce", tensor, _ALLREDUCE_TYPES)
    dtype = tensor.dtype
    # The CPU has a float kernel only: half is summed as float.
    total = ops().all_reduce(input=tf.cast(tensor, tf.float32))
    if average:
        total = total / float(info.size)
    return tf.cast(total, dtype)


# Graphs that hold a fused all-reduce.  A fused op completes only after
# every other live one has run in the same step, and tf.function runs the
# stateful ops of one function one after another: a second fused op in the
# same function would make the step wait for ever.
_fused_graphs = weakref.WeakSet()


def _claim_fused_graph(graph):
    if graph in _fused_graphs:
        raise ValueError(
            "qel_tensorflow.allreduce_n: this tf.function already holds an allreduce_n; a "
            "second one would wait for ever for the first to complete. Pass all tensors of "
            "the step to a single allreduce_n call")
    _fused_graphs.add(graph)


def allreduce_n(tensors, op="avg"):
    """Sum (op="sum") or average (op="avg") a list of tensors across all
    processes.

    Inside a tf.function: one fused AllReduceN op for the whole list, which
    must then run in every step; a function may hold only one (pass all its
    tensors to one call).  float16 tensors travel as float32 unless every
    tensor is float16 and the process has a GPU.  In eager mode: one
    synchronous all-reduce per tensor."""
    info = _require_init("allreduce_n")
    if op not in ("sum", "avg"):
        raise ValueError(f"qel_tensorflow.allreduce_n: op must be 'sum' or 'avg', not {op!r}")
    tensors = [_as_tensor(t) for t in tensors]
    for t in tensors:
        _check_dtype("allreduce_n", t, _ALLREDUCE_N_TYPES)
    if not tensors:
        return []
    if tf.executing_eagerly():
        return _chained(lambda t: allreduce(t, average=(op == "avg")), tensors)

    _claim_fused_graph(tf.compat.v1.get_default_graph())

    # One op for the whole list: the CPU kernel takes float32 only.
    wire = tf.float16 if info.gpu >= 0 and all(t.dtype == tf.float16 for t in tensors) \
        else tf.float32
    out = ops().all_reduce_n(input=[tf.cast(t, wire) for t in tensors], op=op)
    # The op infers the shape of its first output only; each output has its
    # input's shape (EnsureShape carries it to graph builders that read shapes
    # on the C++ side too).
    return [tf.cast(tf.ensure_shape(o, t.shape), t.dtype) for o, t in zip(out, tensors)]


def broadcast(tensor):
    """Rank 0's value of tensor, on every process."""
    _require_init("broadcast")
    tensor = _as_tensor(tensor)
    _check_dtype("broadcast", tensor, _BCAST_TYPES)
    return ops().bcast(input=tensor)


def broadcast_variables(variables):
    """Assign rank 0's values to variables on every process."""
    _require_init("broadcast_variables")
    variables = list(variables)
    values = _chained(broadcast, variables)
    assigns = []
    for v, value in zip(variables, values):
        assigns.append(v.assign(value))
    return tf.group(*assigns) if not tf.executing_eagerly() else None


def wait(after):
    """Complete the split all-reduce of this op's slot, if one is running, and
    return the slot's index (feed it to allreduce_async)."""
    _require_init("wait")
    return ops().wait(input=after)


def allreduce_async(event_id, tensors):
    """Start averaging tensors across all processes in slot event_id; the next
    run of the wait() that gave event_id writes the averages back into the
    tensors' memory, which must stay valid until then (reference variables)."""
    _require_init("allreduce_async")
    tensors = list(tensors)
    # The results land in the tensors' own memory, so no cast is possible:
    # the CPU kernel takes float32 only.
    allowed = _ALLREDUCE_N_TYPES if _info.gpu >= 0 else (tf.float32,)
    for t in tensors:
        _check_dtype("allreduce_async", t, allowed)
    return ops().all_reduce_async(event_id=event_id, inputs=tensors)


def _average_gradients(grads, sources, op):
    dense = []
    for g, s in zip(grads, sources):
        if g is None:
            name = getattr(s, "name", repr(s))
            raise ValueError(
                f"qel_tensorflow: no gradient for {name}. Every process must reduce the same "
                "gradients: leave that variable out of the sources, or ask the tape for zeros "
                "with unconnected_gradients=tf.UnconnectedGradients.ZERO")
        dense.append(_as_tensor(g))
    return allreduce_n(dense, op=op)


class DistributedGradientTape:
    """Wraps a tf.GradientTape: gradient() returns the gradients averaged
    across all processes (one fused op for the group)."""

    def __init__(self, tape, op="avg"):
        _require_init("DistributedGradientTape")
        self._tape = tape
        self._op = op

    def __getattr__(self, name):
        return getattr(self._tape, name)

    def __enter__(self):
        self._tape.__enter__()
        return self

    def __exit__(self, *exc):
        return self._tape.__exit__(*exc)

    def gradient(self, target, sources, output_gradients=None,
                 unconnected_gradients=tf.UnconnectedGradients.NONE):
        grads = self._tape.gradient(target, sources, output_gradients=output_gradients,
                                    unconnected_gradients=unconnected_gradients)
        flat_grads = tf.nest.flatten(grads, expand_composites=False)
        flat_sources = tf.nest.flatten(sources, expand_composites=False)
        reduced = _average_gradients(flat_grads, flat_sources, self._op)
        return tf.nest.pack_sequence_as(grads, reduced, expand_composites=False)


def _in_xla():
    from tensorflow.python.ops import control_flow_util  # pylint: disable=import-outside-toplevel
    try:
        return control_flow_util.GraphOrParentsInXlaContext(tf.compat.v1.get_default_graph())
    except Exception:  # pylint: disable=broad-except
        return False


def DistributedOptimizer(optimizer, op="avg"):  # pylint: disable=invalid-name
    """A copy of a Keras optimizer that averages gradients across all
    processes before applying them.  Compile the model with
    jit_compile=False: XLA cannot compile the collective ops."""
    _require_init("DistributedOptimizer")
    base = type(optimizer)

    class _Distributed(base):
        def apply(self, grads, trainable_variables=None):
            if _in_xla():
                raise RuntimeError("qel_tensorflow.DistributedOptimizer: the train step is "
                                   "compiled with XLA, which cannot run the collective ops; "
                                   "use model.compile(..., jit_compile=False)")
            grads = list(grads)
            sources = list(trainable_variables) if trainable_variables is not None else \
                [None] * len(grads)
            return super().apply(_average_gradients(grads, sources, op), trainable_variables)

    _Distributed.__name__ = base.__name__
    _Distributed.__qualname__ = base.__qualname__
    return _Distributed.from_config(optimizer.get_config())


def _callback_base():
    import keras  # pylint: disable=import-outside-toplevel
    return keras.callbacks.Callback


class BroadcastGlobalVariablesCallback(_callback_base()):
    """Keras callback: at the start of training every process takes rank 0's
    weights (and optimizer state, where it exists)."""

    def on_train_begin(self, logs=None):
        broadcast_variables(self.model.variables)
        opt = getattr(self.model, "optimizer", None)
        if opt is not None and getattr(opt, "variables", None):
            broadcast_variables(opt.variables)
