"""Averaging gradients across processes: DistributedGradientTape for custom
loops, DistributedOptimizer for Keras 3 optimizers (model.fit)."""
import functools
import inspect
import math
import numbers
import sys

import tensorflow as tf

from .basics import rank, require_init
from .collectives import Average, allreduce, allreduce_n, as_tensor, reduce_op
from .compression import Compression


def _checked(grads, sources, sparse_as_dense):
    out = []
    for g, s in zip(grads, sources):
        if g is None:
            name = getattr(s, "name", repr(s))
            raise ValueError(
                f"qel_tensorflow: no gradient for {name}. Every process must reduce the same "
                "gradients: leave that variable out of the sources, or ask the tape for zeros "
                "with unconnected_gradients=tf.UnconnectedGradients.ZERO")
        sparse = isinstance(g, tf.IndexedSlices) and not sparse_as_dense
        out.append(g if sparse else as_tensor(g))
    return out


# Gradients are reduced in buckets of about this many bytes (as they travel,
# after compression), so that the buckets of the last layers, whose gradients
# back-propagation computes first, are reduced while it still computes the
# others.  Chosen from the training benchmark at 2 processes.
DEFAULT_BUCKET_BYTES = 8 * 2**20


def bucket_limit(bucket_bytes, what):
    """bucket_bytes as an int; 0 (or None) means one bucket for everything."""
    if bucket_bytes is None:
        return 0
    ok = isinstance(bucket_bytes, numbers.Real) and not isinstance(bucket_bytes, bool) and \
        math.isfinite(bucket_bytes) and bucket_bytes >= 0
    if not ok:
        raise ValueError(f"qel_tensorflow.{what}: bucket_bytes must be a number of bytes >= 0 "
                         f"(0 or None: one bucket for all gradients), not {bucket_bytes!r}")
    return math.ceil(bucket_bytes)


def wire_bytes(tensor):
    """Bytes of a tensor from its static shape and type; None when a dimension
    is unknown (such a tensor is a bucket of its own)."""
    shape = tensor.shape
    if shape.rank is None or not shape.is_fully_defined():
        return None
    return shape.num_elements() * tensor.dtype.size


def buckets(sizes, limit):
    """Index groups of tensors of the given byte sizes, each reduced by one
    fused op.  From the last tensor to the first, a bucket closes when the
    next tensor would take it past limit bytes; a tensor larger than limit
    (or of unknown size, None) is a bucket of its own.  limit 0: one bucket,
    in order.  Depends on the sizes only, so every process gets the same."""
    if not limit:
        return [list(range(len(sizes)))] if sizes else []
    out, current, filled = [], [], 0
    for i in reversed(range(len(sizes))):
        size = math.inf if sizes[i] is None else sizes[i]
        if current and filled + size > limit:
            out.append(current)
            current, filled = [], 0
        current.append(i)
        filled += size
    return out + [current] if current else out


def reduce_gradients(grads, sources, op=Average, compression=Compression.none,
                     sparse_as_dense=False, bucket_bytes=DEFAULT_BUCKET_BYTES):
    """grads reduced across all processes (op Average or Sum), in order.

    Dense gradients go through fused all-reduces, one per bucket of about
    bucket_bytes (see buckets(); 0 or None: one for all), compressed on the
    wire; IndexedSlices, unless sparse_as_dense, are gathered from every
    process (their values and indices)."""
    limit = bucket_limit(bucket_bytes, "reduce_gradients")
    grads = _checked(list(grads), list(sources), sparse_as_dense)
    results = list(grads)
    dense = [i for i, g in enumerate(grads) if not isinstance(g, tf.IndexedSlices)]
    for i, g in enumerate(grads):
        if isinstance(g, tf.IndexedSlices):
            results[i] = allreduce(g, op=op)
    packed = [compression.compress(grads[i]) for i in dense]
    for group in buckets([wire_bytes(t) for t, _ in packed], limit):
        reduced = allreduce_n([packed[k][0] for k in group], op=op)
        for k, r in zip(group, reduced):
            results[dense[k]] = compression.decompress(r, packed[k][1])
    return results


class DistributedGradientTape:
    """Wraps a tf.GradientTape: gradient() returns the gradients reduced
    across all processes (averaged by default), in buckets of about
    bucket_bytes (0 or None: all in one fused reduction)."""

    def __init__(self, tape, compression=Compression.none, sparse_as_dense=False, op=Average,
                 bucket_bytes=DEFAULT_BUCKET_BYTES):
        require_init("DistributedGradientTape")
        self._tape = tape
        self._reduce = functools.partial(
            reduce_gradients, op=reduce_op(op), compression=compression,
            sparse_as_dense=sparse_as_dense,
            bucket_bytes=bucket_limit(bucket_bytes, "DistributedGradientTape"))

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
        reduced = self._reduce(flat_grads, flat_sources)
        return tf.nest.pack_sequence_as(grads, reduced, expand_composites=False)


def _in_xla():
    from tensorflow.python.ops import control_flow_util  # pylint: disable=import-outside-toplevel
    try:
        return control_flow_util.GraphOrParentsInXlaContext(tf.compat.v1.get_default_graph())
    except Exception:  # pylint: disable=broad-except
        return False


def _is_distributed(optimizer):
    return getattr(optimizer, "_qel_distributed", False) or \
        getattr(getattr(optimizer, "inner_optimizer", None), "_qel_distributed", False)


_compile_patched = False


def _keep_auto_jit_off():
    """model.compile(jit_compile="auto") turns XLA on where a GPU is present,
    and XLA cannot compile the collective ops: with a distributed optimizer,
    "auto" means no XLA.  An explicit jit_compile=True is left alone (and
    fails with a clear error at the first step)."""
    global _compile_patched
    if _compile_patched:
        return
    _compile_patched = True
    import keras  # pylint: disable=import-outside-toplevel
    original = keras.Model.compile
    signature = inspect.signature(original)
    told = []

    @functools.wraps(original)
    def compile(self, *args, **kwargs):  # pylint: disable=redefined-builtin
        original(self, *args, **kwargs)
        jit = signature.bind(self, *args, **kwargs).arguments.get("jit_compile", "auto")
        if jit == "auto" and self.jit_compile and _is_distributed(self.optimizer):
            self.jit_compile = False
            if not told and rank() == 0:
                told.append(True)
                print("qel_tensorflow: jit_compile='auto' becomes False for models with a "
                      "DistributedOptimizer (XLA cannot compile the collective ops)",
                      file=sys.stderr, flush=True)

    keras.Model.compile = compile


def DistributedOptimizer(  # pylint: disable=invalid-name
        optimizer, name=None, compression=Compression.none, backward_passes_per_step=1,
        average_aggregated_gradients=False, sparse_as_dense=False, op=Average,
        bucket_bytes=DEFAULT_BUCKET_BYTES):
    """A copy of a Keras 3 optimizer (made from its config) that reduces the
    gradients across all processes before applying them.

    backward_passes_per_step > 1 adds the gradients of that many calls up
    locally and reduces and applies them at every backward_passes_per_step-th
    call (divided by backward_passes_per_step with
    average_aggregated_gradients); the optimizer's iterations then count
    the updates.  Gradients travel in buckets of about bucket_bytes (0 or
    None: all in one fused reduction).  name replaces the optimizer's name."""
    require_init("DistributedOptimizer")
    passes = int(backward_passes_per_step)
    if passes < 1:
        raise ValueError("qel_tensorflow.DistributedOptimizer: backward_passes_per_step must "
                         f"be 1 or more, not {backward_passes_per_step}")
    reduce = functools.partial(reduce_gradients, op=reduce_op(op, what="DistributedOptimizer"),
                               compression=compression, sparse_as_dense=sparse_as_dense,
                               bucket_bytes=bucket_limit(bucket_bytes, "DistributedOptimizer"))
    base = type(optimizer)

    class _Distributed(base):
        _qel_distributed = True

        def build(self, variables):
            super().build(variables)
            if passes > 1 and not hasattr(self, "_qel_accumulated"):
                self._qel_accumulated = {
                    self._var_key(v): self.add_variable_from_reference(v, name="qel_accumulated")
                    for v in variables}
                self._qel_calls = self.add_variable(shape=(), dtype="int64",
                                                    name="qel_backward_passes")

        def apply(self, grads, trainable_variables=None):
            if _in_xla():
                raise RuntimeError("qel_tensorflow.DistributedOptimizer: the train step is "
                                   "compiled with XLA, which cannot run the collective ops; "
                                   "use model.compile(..., jit_compile=False)")
            grads = list(grads)
            if trainable_variables is not None:
                trainable_variables = list(trainable_variables)
                if not self.built:
                    self.build(trainable_variables)  # outside the conditional update below
            sources = trainable_variables if trainable_variables is not None else \
                list(self._trainable_variables)
            if passes == 1:
                return super().apply(reduce(grads, sources), trainable_variables)
            return self._qel_accumulate(grads, sources, trainable_variables)

        def _qel_accumulate(self, grads, sources, trainable_variables):
            accumulated = [self._qel_accumulated[self._var_key(v)] for v in sources]
            for a, g in zip(accumulated, _checked(grads, sources, True)):
                a.assign_add(tf.cast(g, a.dtype))
            calls = self._qel_calls.assign_add(1)

            def update():
                total = [tf.identity(a.value) for a in accumulated]
                if average_aggregated_gradients:
                    total = [t / passes for t in total]
                reduced = reduce(total, sources)
                super(_Distributed, self).apply(reduced, trainable_variables)
                with tf.control_dependencies(reduced):
                    for a in accumulated:
                        a.assign(tf.zeros_like(a))

            if tf.executing_eagerly():
                if int(calls) % passes == 0:
                    update()
            else:
                tf.cond(tf.equal(calls % passes, 0), update, lambda: None)

    _Distributed.__name__ = base.__name__
    _Distributed.__qualname__ = base.__qualname__
    config = optimizer.get_config()
    if name is not None:
        config["name"] = name
    _keep_auto_jit_off()
    return _Distributed.from_config(config)
