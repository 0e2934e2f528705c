"""Averaging gradients across processes: DistributedGradientTape for custom
loops, DistributedOptimizer for Keras 3 optimizers (model.fit)."""
import contextlib
import functools
import hashlib
import math
import numbers
import warnings

import tensorflow as tf

from . import _keras_hooks
from .basics import require_init
from .collectives import Average, allreduce, allreduce_n, as_tensor, reduce_op
from .compression import Compression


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


def source_name(source):
    """The name of a gradient's variable, for collective names and messages."""
    return getattr(source, "path", None) or getattr(source, "name", None) or type(source).__name__


def bucket_name(names):
    """The name a bucket of gradients pairs by: the same on every process that
    reduces the gradients of the same variables, however it traced."""
    digest = hashlib.sha1("\n".join(names).encode("utf-8")).hexdigest()[:16]
    return f"gradients_{digest}"


def _source_bytes(source):
    """Bytes of a variable that has no gradient (as if it had one), so that
    buckets are cut alike whether or not a process has its gradient."""
    shape, dtype = getattr(source, "shape", None), getattr(source, "dtype", None)
    if shape is None or dtype is None or not tf.TensorShape(shape).is_fully_defined():
        return None
    return tf.TensorShape(shape).num_elements() * tf.as_dtype(dtype).size


def reduce_gradients(grads, sources, op=Average, compression=Compression.none,
                     sparse_as_dense=False, bucket_bytes=DEFAULT_BUCKET_BYTES):
    """grads reduced across all processes (op Average or Sum), in order.

    Dense gradients go through fused all-reduces, one per bucket of about
    bucket_bytes (see buckets(); 0 or None: one for all), compressed on the
    wire, each paired across processes by the names of its variables;
    IndexedSlices, unless sparse_as_dense, are gathered from every process
    (their values and indices).  A None gradient stays None (with one
    warning) when every process has none for that variable; a process that
    has one where another has none fails the bucket's reduction on every
    process, naming the variable."""
    limit = bucket_limit(bucket_bytes, "reduce_gradients")
    grads, sources = list(grads), list(sources)
    names = [source_name(s) for s in sources]
    missing = [n for n, g in zip(names, grads) if g is None]
    if missing:
        warnings.warn("qel_tensorflow: no gradient for " + ", ".join(missing) + "; passed through "
                      "as None (every process must have none for these variables)", stacklevel=3)
    grads = [g if g is None or (isinstance(g, tf.IndexedSlices) and not sparse_as_dense)
             else as_tensor(g) for g in grads]
    results = list(grads)
    for i, g in enumerate(grads):
        if isinstance(g, tf.IndexedSlices):
            results[i] = allreduce(g, op=op, name="gradient/" + names[i])
    # None gradients keep their place (a placeholder of no elements), so that
    # the buckets are cut alike on every process.
    dense = [i for i, g in enumerate(grads) if not isinstance(g, tf.IndexedSlices)]
    packed = [None if grads[i] is None else compression.compress(grads[i]) for i in dense]
    sizes = [_source_bytes(sources[i]) if p is None else wire_bytes(p[0])
             for i, p in zip(dense, packed)]
    for group in buckets(sizes, limit):
        labels = [names[dense[k]] for k in group]
        tensors = [tf.zeros([0]) if packed[k] is None else packed[k][0] for k in group]
        reduced = allreduce_n(tensors, op=op, name=bucket_name(labels), labels=labels)
        for k, r in zip(group, reduced):
            if packed[k] is not None:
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

        def _qel_reduce(self, grads, sources):
            """The gradients reduced across processes (what apply does first)."""
            return reduce(grads, sources)

        @contextlib.contextmanager
        def _qel_reduced_outside(self):
            """Within: apply takes gradients that a wrapping loss scale
            optimizer has reduced already."""
            self._qel_outside = True
            try:
                yield
            finally:
                self._qel_outside = False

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
            outside = getattr(self, "_qel_outside", False)
            if passes == 1:
                return super().apply(grads if outside else reduce(grads, sources),
                                     trainable_variables)
            return self._qel_accumulate(grads, sources, trainable_variables, outside)

        def _qel_accumulate(self, grads, sources, trainable_variables, outside):
            # Variables without a gradient (the same on every process) stay
            # without one.
            present = [i for i, g in enumerate(grads) if g is not None]
            accumulated = [self._qel_accumulated[self._var_key(sources[i])] for i in present]
            for a, i in zip(accumulated, present):
                a.assign_add(tf.cast(tf.convert_to_tensor(grads[i]), a.dtype))
            calls = self._qel_calls.assign_add(1)

            def update():
                total = [None] * len(grads)
                for a, i in zip(accumulated, present):
                    total[i] = tf.identity(a.value)
                    if average_aggregated_gradients:
                        total[i] = total[i] / passes
                reduced = total if outside else reduce(total, sources)
                super(_Distributed, self).apply(reduced, trainable_variables)
                with tf.control_dependencies([r for r in reduced if r is not None]):
                    for a in accumulated:
                        a.assign(tf.zeros_like(a))

            if tf.executing_eagerly():
                if int(calls) % passes == 0:
                    update()
            else:
                tf.cond(tf.equal(calls % passes, 0), update, lambda: None)

    # Saved as the optimizer it wraps (module, class and registered name), so
    # that a saved model loads with or without this package.
    _Distributed.__name__ = base.__name__
    _Distributed.__qualname__ = base.__qualname__
    _Distributed.__module__ = base.__module__
    config = optimizer.get_config()
    if name is not None:
        config["name"] = name
    _keras_hooks.install()
    return _Distributed.from_config(config)
