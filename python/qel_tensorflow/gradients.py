"""Averaging gradients across processes: DistributedGradientTape for custom
loops, DistributedOptimizer for Keras 3 optimizers (model.fit)."""
import contextlib
import functools
import math
import numbers
import warnings

import tensorflow as tf

from . import _flavour, _keras_hooks, _legacy_keras
from ._buckets import bucket_name, buckets, refuse_xla, source_name
from ._process_sets import resolve
from .basics import require_init
from .collectives import Average, Sum, allreduce, allreduce_n, as_tensor, reduce_op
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


def _source_bytes(source):
    """Bytes of a variable that has no gradient (as if it had one), so that
    buckets are cut alike whether or not a process has its gradient."""
    shape, dtype = getattr(source, "shape", None), getattr(source, "dtype", None)
    if shape is None or dtype is None or not tf.TensorShape(shape).is_fully_defined():
        return None
    return tf.TensorShape(shape).num_elements() * tf.as_dtype(dtype).size


def reduce_gradients(grads, sources, op=Average, compression=Compression.none,
                     sparse_as_dense=False, bucket_bytes=DEFAULT_BUCKET_BYTES, local=(),
                     scale_local=True, groups=None, num_groups=0, predivide=1.0,
                     process_set=None):
    """grads reduced across all processes, or those of process_set (op
    Average, Sum or Adasum), in order.

    groups (lists of variables, each reduced by one fused all-reduce; the
    other gradients one by one) or num_groups (that many fused all-reduces of
    consecutive gradients) replace the buckets.  predivide (op Average only)
    divides the gradients by it before the sum and multiplies the sum by
    predivide / processes after it.

    The gradients of the variables in local (a partial model's own layers)
    are not reduced; with op Average and scale_local they are divided by the
    number of processes (each is the gradient of the average of the
    processes' losses).

    Dense gradients go through fused all-reduces, one per bucket of about
    bucket_bytes (see buckets(); 0 or None: one for all), compressed on the
    wire, each paired across processes by the names of its variables;
    IndexedSlices, unless sparse_as_dense, are gathered from every process
    (their values and indices).  A None gradient stays None (with one
    warning) when every process has none for that variable; a process that
    has one where another has none fails the bucket's reduction on every
    process, naming the variable."""
    limit = bucket_limit(bucket_bytes, "reduce_gradients")
    processes = resolve(process_set, "reduce_gradients").size
    grads, sources = list(grads), list(sources)
    local = {id(v) for v in local}
    if local:
        own = [i for i, s in enumerate(sources) if id(s) in local]
        shared = [i for i in range(len(sources)) if id(sources[i]) not in local]
        out = list(grads)
        reduced = reduce_gradients([grads[i] for i in shared], [sources[i] for i in shared], op,
                                   compression, sparse_as_dense, bucket_bytes, groups=groups,
                                   num_groups=num_groups, predivide=predivide,
                                   process_set=process_set)
        for i, r in zip(shared, reduced):
            out[i] = r
        scale = 1.0 / processes if scale_local and op == Average else 1.0
        for i in own:
            if grads[i] is not None and scale != 1.0:
                g = grads[i]
                out[i] = tf.IndexedSlices(g.values * scale, g.indices, g.dense_shape) \
                    if isinstance(g, tf.IndexedSlices) else as_tensor(g) * tf.cast(scale, g.dtype)
        return out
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
            results[i] = allreduce(g, op=op, name="gradient/" + names[i], process_set=process_set)
    # None gradients keep their place (a placeholder of no elements), so that
    # the buckets are cut alike on every process.
    dense = [i for i, g in enumerate(grads) if not isinstance(g, tf.IndexedSlices)]
    wire_op, before, after = op, 1.0, 1.0
    if predivide != 1.0:
        wire_op, before, after = Sum, 1.0 / predivide, predivide / processes
    packed = [None if grads[i] is None else compression.compress(_times(grads[i], before))
              for i in dense]
    sizes = [_source_bytes(sources[i]) if p is None else wire_bytes(p[0])
             for i, p in zip(dense, packed)]
    for group in _grouping(dense, sources, sizes, limit, groups, num_groups):
        labels = [names[dense[k]] for k in group]
        tensors = [_placeholder(sources[dense[k]], compression) if packed[k] is None
                   else packed[k][0] for k in group]
        reduced = allreduce_n(tensors, op=wire_op, name=bucket_name(labels), labels=labels,
                              process_set=process_set)
        for k, r in zip(group, reduced):
            if packed[k] is not None:
                results[dense[k]] = _times(compression.decompress(r, packed[k][1]), after)
    return results


def _placeholder(source, compression):
    """What a variable without a gradient adds to its bucket: no elements, of
    the type its gradient would travel as."""
    dtype = tf.as_dtype(getattr(source, "dtype", tf.float32))
    return compression.compress(tf.zeros([0], dtype))[0]


def _times(tensor, factor):
    return tensor if factor == 1.0 else tensor * tf.cast(factor, tensor.dtype)


def _grouping(dense, sources, sizes, limit, groups, num_groups):
    """Index groups (into dense) of gradients reduced together: the caller's
    groups of variables (the rest one by one), num_groups consecutive runs,
    or buckets of about limit bytes."""
    if groups:
        where = {id(sources[i]): k for k, i in enumerate(dense)}
        out, seen = [], set()
        for g in groups:
            members = [where[id(v)] for v in g if id(v) in where and where[id(v)] not in seen]
            seen.update(members)
            if members:
                out.append(sorted(members))
        return out + [[k] for k in range(len(dense)) if k not in seen]
    if num_groups and num_groups > 0:
        n = len(dense)
        cuts = [round(i * n / num_groups) for i in range(num_groups + 1)]
        return [list(range(a, b)) for a, b in zip(cuts, cuts[1:]) if b > a]
    return buckets(sizes, limit)


def _check_predivide(factor, op, what):
    if factor != 1.0 and op != Average:
        raise ValueError(f"qel_tensorflow.{what}: gradient_predivide_factor needs op=Average")
    if not factor > 0:
        raise ValueError(f"qel_tensorflow.{what}: gradient_predivide_factor must be > 0, not {factor}")
    return float(factor)


def _reducer(what, op, compression, sparse_as_dense, bucket_bytes, local_layers=None,
             scale_local_gradients=True, groups=None, num_groups=0, gradient_predivide_factor=1.0,
             process_set=None):
    """The gradient reduction that a tape or an optimizer applies."""
    resolve(process_set, what)
    op = reduce_op(op, what=what)
    local = [v for layer in (local_layers or []) for v in getattr(layer, "trainable_variables",
                                                                   [layer])]
    return functools.partial(
        reduce_gradients, op=op, compression=compression, sparse_as_dense=sparse_as_dense,
        bucket_bytes=bucket_limit(bucket_bytes, what), local=local,
        scale_local=scale_local_gradients, groups=groups, num_groups=int(num_groups or 0),
        predivide=_check_predivide(gradient_predivide_factor, op, what), process_set=process_set)


class DistributedGradientTape:
    """Wraps a tf.GradientTape: gradient() returns the gradients reduced
    across all processes, or those of process_set (averaged by default; op
    Sum or Adasum), in buckets of about bucket_bytes (0 or None: all in one
    fused reduction).

    device_dense and device_sparse are accepted for compatibility (the
    reductions run where TensorFlow places the gradients); see
    reduce_gradients for groups, num_groups and gradient_predivide_factor.
    register_local_source(variable) keeps a variable's gradient this
    process's own (as local_layers do)."""

    def __init__(self, gradtape, device_dense="", device_sparse="", compression=Compression.none,
                 sparse_as_dense=False, op=Average, gradient_predivide_factor=1.0, num_groups=0,
                 groups=None, process_set=None, scale_local_gradients=True,
                 bucket_bytes=DEFAULT_BUCKET_BYTES, local_layers=None):
        del device_dense, device_sparse
        what = type(self).__name__
        require_init(what)
        self._tape = gradtape
        self._local_sources = []
        self._reduce = _reducer(what, op, compression, sparse_as_dense, bucket_bytes, local_layers,
                                scale_local_gradients, groups, num_groups,
                                gradient_predivide_factor, process_set)

    def __getattr__(self, name):
        return getattr(self._tape, name)

    def __enter__(self):
        self._tape.__enter__()
        return self

    def __exit__(self, *exc):
        return self._tape.__exit__(*exc)

    def register_local_source(self, source):
        """source's gradient is not reduced: each process keeps its own
        (divided by the number of processes with op Average and
        scale_local_gradients, as a local layer's)."""
        if all(s is not source for s in self._local_sources):
            self._local_sources.append(source)

    def _local(self):
        return list(self._reduce.keywords["local"]) + self._local_sources

    def gradient(self, target, sources, output_gradients=None,
                 unconnected_gradients=tf.UnconnectedGradients.NONE):
        grads = self._tape.gradient(target, sources, output_gradients=output_gradients,
                                    unconnected_gradients=unconnected_gradients)
        flat_grads = tf.nest.flatten(grads, expand_composites=False)
        flat_sources = tf.nest.flatten(sources, expand_composites=False)
        reduced = self._reduce(flat_grads, flat_sources, local=self._local())
        return tf.nest.pack_sequence_as(grads, reduced, expand_composites=False)

    def get_local_and_global_gradients(self, target, sources, output_gradients=None,
                                       unconnected_gradients=tf.UnconnectedGradients.NONE):
        """gradient(), split: (the local sources' (gradient, variable) pairs,
        the other sources' (reduced gradient, variable) pairs), each in the
        order of sources, ready for apply_gradients."""
        flat_sources = tf.nest.flatten(sources, expand_composites=False)
        grads = self.gradient(target, flat_sources, output_gradients, unconnected_gradients)
        local = {id(v) for v in self._local()}
        pairs = list(zip(grads, flat_sources))
        return ([p for p in pairs if id(p[1]) in local],
                [p for p in pairs if id(p[1]) not in local])


class PartialDistributedGradientTape(DistributedGradientTape):
    """DistributedGradientTape whose local_layers (layers or variables) keep
    their own gradients: not reduced; with op Average and
    scale_local_gradients, divided by the number of processes."""

    def __init__(self, gradtape, device_dense="", device_sparse="", compression=Compression.none,
                 sparse_as_dense=False, op=Average, gradient_predivide_factor=1.0, num_groups=0,
                 groups=None, local_layers=None, process_set=None, scale_local_gradients=True,
                 bucket_bytes=DEFAULT_BUCKET_BYTES):
        super().__init__(gradtape, device_dense, device_sparse, compression, sparse_as_dense, op,
                         gradient_predivide_factor, num_groups, groups, process_set,
                         scale_local_gradients, bucket_bytes, local_layers)


def DistributedOptimizer(  # pylint: disable=invalid-name
        optimizer, name=None, device_dense="", device_sparse="", compression=Compression.none,
        sparse_as_dense=False, backward_passes_per_step=1, op=Average,
        gradient_predivide_factor=1.0, average_aggregated_gradients=False, num_groups=0,
        groups=None, process_set=None, scale_local_gradients=True,
        bucket_bytes=DEFAULT_BUCKET_BYTES, local_layers=None, shard_optimizer_state=False):
    """A copy of a Keras 3 optimizer (made from its config) that reduces the
    gradients across all processes, or those of process_set (op Average,
    Sum or Adasum), before applying them.

    backward_passes_per_step > 1 adds the gradients of that many calls up
    locally and reduces and applies them at every backward_passes_per_step-th
    call (divided by backward_passes_per_step with
    average_aggregated_gradients); the optimizer's iterations then count
    the updates.  Gradients travel in buckets of about bucket_bytes (0 or
    None: all in one fused reduction).  name replaces the optimizer's name.
    device_dense and device_sparse are accepted for compatibility; see
    reduce_gradients for groups, num_groups, gradient_predivide_factor and
    local_layers.  shard_optimizer_state: each process keeps the optimizer
    state of its own piece of the parameters (see _sharded)."""
    del device_dense, device_sparse
    require_init("DistributedOptimizer")
    passes = int(backward_passes_per_step)
    if passes < 1:
        raise ValueError("qel_tensorflow.DistributedOptimizer: backward_passes_per_step must "
                         f"be 1 or more, not {backward_passes_per_step}")
    reduce = _reducer("DistributedOptimizer", op, compression, sparse_as_dense, bucket_bytes,
                      local_layers, scale_local_gradients, groups, num_groups,
                      gradient_predivide_factor, process_set)
    base = type(optimizer)
    config = optimizer.get_config()
    if name is not None:
        config["name"] = name
    if shard_optimizer_state:
        if resolve(process_set, "DistributedOptimizer").id != 0:
            raise NotImplementedError("qel_tensorflow.DistributedOptimizer(shard_optimizer_state="
                                      "True) shards over the whole job; process_set is not "
                                      "supported with it")
        return _sharded_optimizer(optimizer, config, passes, op, compression, bucket_bytes,
                                  gradient_predivide_factor, groups or num_groups or local_layers,
                                  average_aggregated_gradients)
    if _flavour.is_legacy(optimizer):
        _legacy_keras.install()
        cls = _legacy_keras.distributed_class(base, reduce, passes, average_aggregated_gradients)
        cls._qel_process_set = process_set  # pylint: disable=protected-access
        return cls.from_config(config)

    class _Distributed(base):
        _qel_distributed = True
        _qel_process_set = process_set  # where fit's join at the end of an epoch runs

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
            refuse_xla()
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
    _keras_hooks.install()
    return _Distributed.from_config(config)


def _sharded_optimizer(optimizer, config, passes, op, compression, bucket_bytes, predivide,
                       grouping, average_aggregated):
    from . import _sharded  # pylint: disable=import-outside-toplevel
    if grouping:
        raise NotImplementedError("qel_tensorflow.DistributedOptimizer(shard_optimizer_state="
                                  "True): groups, num_groups and local_layers are not supported")
    if _flavour.is_legacy(optimizer):
        _legacy_keras.install()
    else:
        _keras_hooks.install()
    op = reduce_op(op, what="DistributedOptimizer")
    return _sharded.distributed(optimizer, config, passes, op, compression,
                                bucket_limit(bucket_bytes, "DistributedOptimizer"),
                                _check_predivide(predivide, op, "DistributedOptimizer"),
                                average_aggregated)


def PartialDistributedOptimizer(  # pylint: disable=invalid-name
        optimizer, name=None, device_dense="", device_sparse="", compression=Compression.none,
        sparse_as_dense=False, backward_passes_per_step=1, op=Average,
        gradient_predivide_factor=1.0, average_aggregated_gradients=False, num_groups=0,
        groups=None, local_layers=None, process_set=None, scale_local_gradients=True,
        bucket_bytes=DEFAULT_BUCKET_BYTES):
    """DistributedOptimizer whose local_layers keep their own gradients (see
    PartialDistributedGradientTape)."""
    return DistributedOptimizer(optimizer, name, device_dense, device_sparse, compression,
                                sparse_as_dense, backward_passes_per_step, op,
                                gradient_predivide_factor, average_aggregated_gradients, num_groups,
                                groups, process_set, scale_local_gradients, bucket_bytes,
                                local_layers)
