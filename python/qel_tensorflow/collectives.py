"""Collective operations on tensors: all-reduce, all-gather, broadcast,
all-to-all, reduce-scatter, join.

Collectives pair across processes by name (see _naming): every process must
make the same named collectives, with the same type and shape (allgather and
alltoall: the same shape after the first dimension), in any order.  A
difference fails the collective on every process with
FailedPreconditionError; a collective that some process never makes waits
(reported after QEL_STALL_SECONDS).
"""
import enum
import sys

import tensorflow as tf

from . import _grads, _library, _naming
from ._process_sets import ProcessSet, global_process_set, resolve
from ._process_sets import add as _add
from ._process_sets import remove as _remove
from .basics import require_init
from .compression import Compression


def ops():
    """The loaded op library (snake_case wrappers of the ops), the gradients
    of its collectives registered."""
    _grads.register()
    return _library.ops()


class ReduceOp(enum.IntEnum):
    """How allreduce and reducescatter combine the processes' tensors."""
    Average = 0
    Sum = 1
    Adasum = 2
    Min = 3
    Max = 4
    Product = 5


Average = ReduceOp.Average
Sum = ReduceOp.Sum
Adasum = ReduceOp.Adasum
Min = ReduceOp.Min
Max = ReduceOp.Max
Product = ReduceOp.Product

_OP_WORDS = {"avg": Average, "average": Average, "sum": Sum, "min": Min, "max": Max,
             "prod": Product, "product": Product, "adasum": Adasum}
# The ops' word for each reduction.
_ATTR = {Average: "avg", Sum: "sum", Min: "min", Max: "max", Product: "prod", Adasum: "adasum"}
# Types Adasum takes.
ADASUM_TYPES = (tf.float32, tf.float64, tf.float16)

# Types the reductions take (every numeric type and bool).
REDUCIBLE = (tf.float32, tf.float16, tf.bfloat16, tf.float64, tf.int8, tf.uint8, tf.int16,
             tf.uint16, tf.int32, tf.uint32, tf.int64, tf.uint64, tf.complex64, tf.complex128,
             tf.bool)
# Types the Bcast op takes as they are; others travel as their bytes.
_BCAST_TYPES = (tf.int64, tf.int32, tf.uint16, tf.int16, tf.uint8, tf.int8, tf.float16,
                tf.bfloat16, tf.float32, tf.float64, tf.complex64, tf.complex128, tf.bool,
                tf.string)


def reduce_op(op, average=None, what="allreduce"):
    """op (a ReduceOp or its word: "sum", "avg", "min", "max", "prod",
    "adasum") or the older average flag as a ReduceOp; Average when neither
    is given."""
    if op is not None and average is not None:
        raise ValueError(f"qel_tensorflow.{what}: give op or average, not both")
    if op is None:
        return Sum if average is False else Average
    if isinstance(op, str) and op.lower() in _OP_WORDS:
        op = _OP_WORDS[op.lower()]
    elif isinstance(op, bool) or op not in list(ReduceOp):
        raise ValueError(f"qel_tensorflow.{what}: op must be one of qel_tensorflow.Sum, Average, Min, "
                         f"Max, Product, Adasum (or 'sum', 'avg', 'min', 'max', 'prod', 'adasum'), "
                         f"not {op!r}")
    return ReduceOp(op)


def _check_adasum(op, tensors, what):
    """Adasum combines floats only (float32, float64, float16)."""
    if op == Adasum:
        for t in tensors:
            if t.dtype not in ADASUM_TYPES:
                raise TypeError(f"qel_tensorflow.{what}: Adasum combines float32, float64 and "
                                f"float16 tensors, not {t.dtype.name} (cast with tf.cast first)")


def check_dtype(what, tensor, allowed):
    if tensor.dtype not in allowed:
        names = ", ".join(d.name for d in allowed)
        raise TypeError(f"qel_tensorflow.{what}: tensors of type {tensor.dtype.name} are not "
                        f"supported; use one of: {names} (cast with tf.cast first)")


def as_tensor(value):
    if isinstance(value, tf.IndexedSlices):
        return tf.convert_to_tensor(value)
    if isinstance(value, tf.Variable):
        return value.read_value()
    return tf.convert_to_tensor(value)


def chained(fn, tensors):
    """Apply a collective function to each tensor, one after another: inside
    a graph each call waits for the previous one."""
    results = []
    for t in tensors:
        with tf.control_dependencies(tf.nest.flatten(results[-1:], expand_composites=True)):
            results.append(fn(t))
    return results


def _is_one(factor):
    return isinstance(factor, (int, float)) and factor == 1


def _widened(tensors, *factors):
    """Halves (float16, bfloat16) that are scaled travel as float32, so that
    the scaling and the reduction round once, at the end."""
    if all(_is_one(f) for f in factors):
        return tensors
    return [tf.cast(t, tf.float32) if t.dtype in (tf.float16, tf.bfloat16) else t
            for t in tensors]


def _scaled(x, factor):
    """x times factor; integers are scaled in float64 and truncated back."""
    if _is_one(factor):
        return x
    if x.dtype.is_integer:
        return tf.cast(tf.cast(x, tf.float64) * tf.cast(factor, tf.float64), x.dtype)
    if x.dtype == tf.bool:
        raise TypeError("qel_tensorflow: bool tensors cannot be scaled")
    return x * tf.cast(factor, x.dtype)


def _all_reduce(x, name, default, set_id=0):
    """The AllReduce op (a float32 sum), paired by the key of name."""
    key, op_name = _naming.key(name, default)
    out = ops().all_reduce(input=x, key=key, name=op_name, process_set_id=set_id)
    out.set_shape(x.shape)
    return out


def _per_dtype(tensors, name, default, make):
    """One op per dtype among tensors (named name, or name.<dtype> when there
    are several): make(their tensors, key, op name, their indices) gives their
    outputs; the results come back in order."""
    groups = {}
    for i, t in enumerate(tensors):
        groups.setdefault(t.dtype, []).append(i)
    out = [None] * len(tensors)
    for dtype, members in groups.items():
        suffix = "" if len(groups) == 1 else f".{dtype.name}"
        key, op_name = _naming.key(f"{name}{suffix}" if name else None, default + suffix)
        for i, o in zip(members, make([tensors[i] for i in members], key, op_name, members)):
            out[i] = o
    return out


def _reduce_n(tensors, op, name, default, labels=None, set_id=0):
    """One AllReduceN per dtype among tensors (in a graph: fused), results in
    order.  labels: what each tensor is, for error texts."""
    def make(group, key, op_name, members):
        got = ops().all_reduce_n(input=group, op=_ATTR[op], key=key, name=op_name,
                                 labels=[str(labels[i]) for i in members] if labels else [],
                                 process_set_id=set_id)
        return [tf.ensure_shape(o, t.shape) for o, t in zip(got, group)]
    return _per_dtype(tensors, name, default, make)


def _check_slices(op, prescale_factor, postscale_factor, what):
    """IndexedSlices are gathered: summed or averaged, unscaled, only."""
    if op not in (Sum, Average) or not (_is_one(prescale_factor) and _is_one(postscale_factor)):
        raise NotImplementedError(
            f"qel_tensorflow.{what}: IndexedSlices are summed or averaged, unscaled; {op.name} "
            "and pre/postscale factors are not available for them (convert them with "
            "tf.convert_to_tensor first)")


def allreduce(tensor, average=None, device_dense="", device_sparse="", compression=None, op=None,
              prescale_factor=1.0, postscale_factor=1.0, name=None, process_set=None):
    """Reduce one tensor across all processes (or those of process_set):
    Average (the default), Sum, Min, Max, Product or Adasum, usable in eager
    mode and in graphs.

    Every numeric type and bool, in its own type: halves and bfloat16 are
    summed in float and rounded once, float64 exactly; an integer average is
    the sum floor-divided by the number of processes.  prescale_factor
    multiplies the tensor before the reduction, postscale_factor the result
    (integers: in float64, truncated back; halves: in float32, with the
    reduction, rounded once).  IndexedSlices are gathered (values and
    indices of every process; Sum and Average, unscaled, only).  Adasum
    combines float32, float64 and float16 tensors of a job of a power-of-two
    number of processes (the global set).
    compression (Compression.fp16) rounds a dense tensor, scaled, to its
    wire type.  name: the name this
    collective pairs by across processes (see the module's documentation).
    device_dense and device_sparse are accepted for compatibility (the op
    runs where TensorFlow places its input)."""
    del device_dense, device_sparse
    where = resolve(process_set, "allreduce")
    if compression is not None and not isinstance(tensor, tf.IndexedSlices):
        # Scaled before and after the wire, which keeps its compressed type.
        tensor = as_tensor(tensor)
        wide = _widened([tensor], prescale_factor, postscale_factor)[0]
        wire, ctx = compression.compress(_scaled(wide, prescale_factor))
        out = compression.decompress(allreduce(wire, average, name=name, op=op,
                                               process_set=process_set), ctx)
        return tf.cast(_scaled(out, postscale_factor), tensor.dtype)
    op = reduce_op(op, average)
    if isinstance(tensor, tf.IndexedSlices):
        _check_slices(op, prescale_factor, postscale_factor, "allreduce")
        values = allgather(tensor.values, name=f"{name}_values" if name else "allreduce_values",
                           process_set=process_set)
        indices = allgather(tensor.indices, name=f"{name}_indices" if name else "allreduce_indices",
                            process_set=process_set)
        if op == Average:
            values = values / tf.cast(where.size, values.dtype)
        return tf.IndexedSlices(values, indices, tensor.dense_shape)
    tensor = as_tensor(tensor)
    check_dtype("allreduce", tensor, REDUCIBLE)
    _check_adasum(op, [tensor], "allreduce")
    dtype = tensor.dtype
    tensor = _widened([tensor], prescale_factor, postscale_factor)[0]
    total = _reduce_n([_scaled(tensor, prescale_factor)], op, name, "allreduce",
                      set_id=where.id)[0]
    return tf.cast(_scaled(total, postscale_factor), dtype)


def allreduce_n(tensors, op="avg", name=None, labels=None, process_set=None):
    """Reduce a list of tensors across all processes (or those of
    process_set; op as allreduce's): one fused AllReduceN per dtype among
    them, paired by name.  labels: what each tensor is, for error texts."""
    where = resolve(process_set, "allreduce_n")
    op = reduce_op(op, what="allreduce_n")
    tensors = [as_tensor(t) for t in tensors]
    for t in tensors:
        check_dtype("allreduce_n", t, REDUCIBLE)
    _check_adasum(op, tensors, "allreduce_n")
    if not tensors:
        return []
    return _reduce_n(tensors, op, name, "allreduce_n", labels, where.id)


def grouped_allreduce(tensors, average=None, device_dense="", device_sparse="", compression=None,
                      op=None, prescale_factor=1.0, postscale_factor=1.0, name=None,
                      process_set=None):
    """allreduce() of each tensor of a list, fused: one AllReduceN for the
    dense tensors of each dtype."""
    del device_dense, device_sparse
    resolve(process_set, "grouped_allreduce")
    op = reduce_op(op, average, "grouped_allreduce")
    tensors = list(tensors)
    if compression is Compression.none:
        compression = None
    if any(isinstance(t, tf.IndexedSlices) for t in tensors):
        _check_slices(op, prescale_factor, postscale_factor, "grouped_allreduce")
    if any(isinstance(t, tf.IndexedSlices) for t in tensors) or compression is not None:
        return chained(lambda t: allreduce(t, op=op, name=name, prescale_factor=prescale_factor,
                                           postscale_factor=postscale_factor,
                                           compression=compression, process_set=process_set),
                       tensors)
    tensors = [as_tensor(t) for t in tensors]
    wide = _widened(tensors, prescale_factor, postscale_factor)
    out = allreduce_n([_scaled(t, prescale_factor) for t in wide], op=op, name=name,
                      process_set=process_set)
    return [tf.cast(_scaled(o, postscale_factor), t.dtype) for o, t in zip(out, tensors)]


def _gatherable(tensor, what):
    tensor = as_tensor(tensor)
    check_dtype(what, tensor, REDUCIBLE)
    return tf.reshape(tensor, [1]) if tensor.shape.rank == 0 else tensor


def grouped_allgather(tensors, name=None, process_set=None):
    """allgather() of each tensor of a list, fused: one Allgather op (one
    collective call) for the tensors of each dtype."""
    where = resolve(process_set, "grouped_allgather")
    def make(group, key, op_name, members):
        del members
        got = ops().allgather(input=group, key=key, name=op_name, process_set_id=where.id)
        for o, t in zip(got, group):
            o.set_shape([None] + t.shape[1:])
        return got
    return _per_dtype([_gatherable(t, "allgather") for t in tensors], name, "allgather", make)


def allgather(tensor, name=None, process_set=None):
    """Every process's tensor (of process_set's processes), concatenated
    along the first dimension in rank order.  The first dimensions may
    differ between processes, the others must not (a scalar counts as a
    vector of one).  Every numeric type and bool; the bits travel
    unchanged, and only the data travels."""
    require_init("allgather")
    return grouped_allgather([tensor], name=name, process_set=process_set)[0]


def broadcast(tensor, root_rank=0, name=None, process_set=None):
    """root_rank's value of tensor, on every process (of process_set, which
    root_rank, a rank of the job, must belong to): any type the Bcast op
    takes (strings included); other types travel as their bytes.  name: the
    name it pairs by."""
    where = resolve(process_set, "broadcast")
    root_rank = int(root_rank)
    if root_rank not in where.ranks:
        if where.id == 0:
            raise ValueError(f"qel_tensorflow.broadcast: root_rank {root_rank} is not a rank of "
                             f"this job of {where.size} processes")
        raise ValueError(f"qel_tensorflow.broadcast: root_rank {root_rank} is not in process set "
                         f"{where.id} (ranks {where.ranks})")
    tensor = as_tensor(tensor)
    key, op_name = _naming.key(name, "broadcast")
    if tensor.dtype in _BCAST_TYPES:
        return ops().bcast(input=tensor, root=root_rank, key=key, name=op_name,
                           process_set_id=where.id)
    raw = tf.bitcast(tensor, tf.uint8)
    out = ops().bcast(input=raw, root=root_rank, key=key, name=op_name, process_set_id=where.id)
    return tf.bitcast(out, tensor.dtype)


def alltoall(tensor, splits=None, name=None, process_set=None):
    """Scatter the rows of tensor to the processes (of process_set) and
    gather theirs: rank r's first splits[0] rows go to rank 0 of the set,
    the next splits[1] to rank 1, ... (splits None: equally); returns the
    rows every process sent this one, in rank order, and, when splits is
    given, how many came from each (an int64 vector): (rows,
    received_splits)."""
    where = resolve(process_set, "alltoall")
    tensor = _gatherable(tensor, "alltoall")
    given = splits is not None
    splits = tf.cast(splits, tf.int64) if given else tf.zeros([0], tf.int64)
    key, op_name = _naming.key(name, "alltoall")
    out, received = ops().alltoall(input=tensor, splits=splits, key=key, name=op_name,
                                   process_set_id=where.id)
    out.set_shape([None] + tensor.shape[1:])
    return (out, received) if given else out


def grouped_reducescatter(tensors, op=Average, name=None, process_set=None, prescale_factor=1.0,
                          postscale_factor=1.0):
    """reducescatter() of each tensor of a list, fused: one Reducescatter op
    (one collective call) for the tensors of each dtype."""
    where = resolve(process_set, "grouped_reducescatter")
    op = reduce_op(op, what="reducescatter")
    if op == Adasum:
        raise ValueError("qel_tensorflow.reducescatter: Adasum is for allreduce and "
                         "grouped_allreduce; use Sum, Average, Min, Max or Product")
    originals = [as_tensor(t) for t in tensors]
    tensors = [_scaled(t, prescale_factor)
               for t in _widened(originals, prescale_factor, postscale_factor)]
    for t in tensors:
        check_dtype("reducescatter", t, REDUCIBLE)
        if t.shape.rank == 0:
            raise ValueError("qel_tensorflow.reducescatter: a scalar has no first dimension to split")
    def make(group, key, op_name, members):
        got = ops().reducescatter(input=group, op=_ATTR[op], key=key, name=op_name,
                                  process_set_id=where.id)
        for o, t in zip(got, group):
            o.set_shape([None] + t.shape[1:])
        return [tf.cast(_scaled(o, postscale_factor), originals[i].dtype)
                for o, i in zip(got, members)]
    return _per_dtype(tensors, name, "reducescatter", make)


def reducescatter(tensor, op=Average, name=None, process_set=None, prescale_factor=1.0,
                  postscale_factor=1.0):
    """The reduction (op as allreduce's) of every process's tensor (of
    process_set), of which this process gets its share of the first
    dimension: d // size rows, one more on the first d % size processes
    (ranks within the set)."""
    require_init("reducescatter")
    return grouped_reducescatter([tensor], op, name, process_set, prescale_factor,
                                 postscale_factor)[0]


def _is_resource_variable(t):
    """A TF2 (resource) variable, or a Keras 3 variable (which wraps one)."""
    from tensorflow.python.ops import resource_variable_ops  # pylint: disable=import-outside-toplevel
    if isinstance(t, resource_variable_ops.BaseResourceVariable):
        return True
    keras = sys.modules.get("keras")
    return keras is not None and isinstance(t, getattr(keras, "Variable", ()))


def _variable_name(v):
    return getattr(v, "path", None) or getattr(v, "name", None) or "variable"


def broadcast_variables(variables, root_rank=0, name=None, process_set=None):
    """Assign root_rank's values to variables on every process (of
    process_set; each paired by its variable's name)."""
    resolve(process_set, "broadcast_variables")
    assigns = broadcast_(variables, root_rank, name or "broadcast_variables", process_set)
    return None if tf.executing_eagerly() else tf.group(*assigns)


def broadcast_(variables, root_rank, name=None, process_set=None):
    """In place: assigns root_rank's values to variables on every process
    (of process_set).  Returns the assigned variables (in a graph, their
    assign ops)."""
    resolve(process_set, "broadcast_")
    prefix = f"{name or 'broadcast_'}/"
    return [v.assign(broadcast(v, root_rank, name=prefix + _variable_name(v),
                               process_set=process_set)) for v in variables]


def barrier(name=None, process_set=None):
    """Return once every process (of process_set) has called barrier()."""
    where = resolve(process_set, "barrier")
    return _all_reduce(tf.zeros([1]), name, "barrier", where.id)


def join(process_set=None):
    """This process has run out of data.  Until every process (of
    process_set) has joined, it takes part in every all-reduction of the
    others with zeros (their averages divide by the processes that
    contributed); other collectives fail meanwhile.  Returns the rank that
    joined last (a tensor inside a graph, an int in eager mode)."""
    where = resolve(process_set, "join")
    last = ops().join(process_set_id=where.id)
    return int(last) if tf.executing_eagerly() else last


def wait(after):
    """Complete the split all-reduce of this op's slot, if one is running, and
    return the slot's index (feed it to allreduce_async)."""
    require_init("wait")
    return ops().wait(input=after)


def allreduce_async(event_id, tensors, name=None):
    """Start averaging tensors across all processes in slot event_id; the next
    run of the wait() that gave event_id writes the averages back into the
    tensors' memory, which must stay valid until then (reference variables).
    name: the name the start pairs by."""
    require_init("allreduce_async")
    tensors = list(tensors)
    for t in tensors:
        if _is_resource_variable(t):
            raise TypeError(
                "qel_tensorflow.allreduce_async: the averages are written into the memory of the "
                "tensors given here, at the next wait(); a TF2 resource variable "
                f"({_variable_name(t)}) moves to new memory whenever it is assigned, so they would "
                "land where nothing reads them. Use allreduce() or grouped_allreduce() and assign "
                "the result, or a TF1 reference variable (tf.compat.v1.Variable(..., "
                "use_resource=False)) in a tf.compat.v1 graph")
    # The results land in the tensors' own memory, so no cast is possible:
    # the CPU kernel takes float32 only.
    from ._device import tensorflow_has_gpu  # pylint: disable=import-outside-toplevel
    allowed = (tf.float32, tf.float16) if tensorflow_has_gpu() else (tf.float32,)
    for t in tensors:
        check_dtype("allreduce_async", t, allowed)
    key, op_name = _naming.key(name, "allreduce_async")
    return ops().all_reduce_async(event_id=event_id, inputs=tensors, key=key, name=op_name)


def add_process_set(process_set):
    """Register a ProcessSet (or a list of job ranks) on every process: every
    process calls this in the same order with the same ranks (a difference
    fails on every process, naming it).  Returns the registered set, whose
    process_set_id collectives then use."""
    return _add(process_set, "add_process_set")


def remove_process_set(process_set):
    """Unregister a set on every process (all call it, in the same order);
    fails while a collective of the set is running.  Returns True."""
    return _remove(process_set, "remove_process_set")
