"""Collective operations on tensors: all-reduce, all-gather, broadcast, join.

Collectives pair across processes by name (see _naming): every process must
make the same named collectives, with the same type and shape (allgather:
the same shape after the first dimension), in any order.  A difference fails
the collective on every process with FailedPreconditionError; a collective
that some process never makes waits (reported after QEL_STALL_SECONDS).
"""
import enum
import sys

import tensorflow as tf

from . import _naming
from ._device import tensorflow_has_gpu
from ._library import ops
from .basics import require_init


class ReduceOp(enum.IntEnum):
    """How allreduce combines the processes' tensors."""
    Average = 0
    Sum = 1


Average = ReduceOp.Average
Sum = ReduceOp.Sum

_OP_WORDS = {"avg": Average, "average": Average, "sum": Sum}

# Types the AllReduce op sums exactly as far as float32 goes: the CPU has a
# float32 kernel only, so half and bfloat16 are summed as float32.
_SUMMED_AS_FLOAT = (tf.float32, tf.float16, tf.bfloat16)
# Types that allreduce sums exactly by gathering every process's tensor and
# adding them up locally, in the same order on every process.
_SUMMED_BY_GATHER = (tf.float64, tf.complex64, tf.complex128, tf.int8, tf.uint8, tf.int16,
                     tf.uint16, tf.int32, tf.uint32, tf.int64, tf.uint64)
# Types the Bcast op has a kernel for (from rank 0).
_BCAST_TYPES = (tf.int64, tf.int32, tf.uint16, tf.int16, tf.uint8, tf.int8, tf.float16,
                tf.bfloat16, tf.float32, tf.float64, tf.complex64, tf.complex128, tf.bool,
                tf.string)


def reduce_op(op, average=None, what="allreduce"):
    """op (Sum, Average, "sum" or "avg") or the older average flag as a
    ReduceOp; Average when neither is given."""
    if op is not None and average is not None:
        raise ValueError(f"qel_tensorflow.{what}: give op or average, not both")
    if op is None:
        return Sum if average is False else Average
    if isinstance(op, str) and op.lower() in _OP_WORDS:
        return _OP_WORDS[op.lower()]
    if op in (Sum, Average) and not isinstance(op, (str, bool)):
        return ReduceOp(op)
    raise ValueError(f"qel_tensorflow.{what}: op must be qel_tensorflow.Sum or "
                     f"qel_tensorflow.Average ('sum' or 'avg'), not {op!r}")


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
    """Apply a synchronous collective function to each tensor, one after
    another: inside a graph each call waits for the previous one."""
    results = []
    for t in tensors:
        with tf.control_dependencies(tf.nest.flatten(results[-1:], expand_composites=True)):
            results.append(fn(t))
    return results


def _scaled(x, factor):
    if isinstance(factor, (int, float)) and factor == 1:
        return x
    return x * tf.cast(factor, x.dtype)


# Any tensor but a string travels bit for bit through the float32 sum of
# the AllReduce op when only one process gives non-zero values at each
# element: its bits are cut into 16-bit pieces, each exact in float32.
def _to_wire(tensor, what):
    if tensor.dtype == tf.string:
        raise TypeError(f"qel_tensorflow.{what}: string tensors are not supported "
                        "(broadcast() sends them from root rank 0 only)")
    if tensor.dtype.size == 1:  # bool, int8, uint8: exact as they are
        return tf.cast(tensor, tf.float32)
    # A type wider than 2 bytes gains a last dimension of size/2 pieces.
    return tf.cast(tf.bitcast(tensor, tf.uint16), tf.float32)


def _from_wire(wire, dtype):
    if dtype.size == 1:
        return tf.cast(wire, dtype)
    return tf.bitcast(tf.cast(wire, tf.uint16), dtype)


def _all_reduce(x, name, default):
    """The AllReduce op (a float32 sum), paired by the key of name."""
    key, op_name = _naming.key(name, default)
    out = ops().all_reduce(input=x, key=key, name=op_name)
    out.set_shape(x.shape)
    return out


def _sum_wire(wire, name, default):
    return _all_reduce(wire, name, default)


def _gather_fixed(tensor, info, what, name, default):
    """[size, *shape]: every process's tensor of one shape, in rank order."""
    wire = _to_wire(tensor, what)[tf.newaxis]
    pads = [[info.rank, info.size - 1 - info.rank]] + [[0, 0]] * (wire.shape.rank - 1)
    return _from_wire(_sum_wire(tf.pad(wire, pads), name, default), tensor.dtype)


def allreduce(tensor, average=None, name=None, op=None, prescale_factor=1.0,
              postscale_factor=1.0, compression=None):
    """Sum or average (the default) one tensor across all processes,
    synchronously; usable in eager mode and in graphs.

    float32, float16 and bfloat16 are summed as float32 by the AllReduce op;
    float64, complex and integer tensors are gathered from every process and
    summed locally (exact; costs size times the tensor; integers only with
    op=Sum).  prescale_factor multiplies the tensor before the reduction,
    postscale_factor the result.  IndexedSlices are gathered (values and
    indices of every process).  compression (Compression.fp16) rounds a
    dense tensor to its wire type first.  name: the name this collective
    pairs by across processes (see the module's documentation)."""
    info = require_init("allreduce")
    if compression is not None and not isinstance(tensor, tf.IndexedSlices):
        wire, ctx = compression.compress(as_tensor(tensor))
        return compression.decompress(
            allreduce(wire, average, name=name, op=op, prescale_factor=prescale_factor,
                      postscale_factor=postscale_factor), ctx)
    op = reduce_op(op, average)
    if isinstance(tensor, tf.IndexedSlices):
        values = allgather(_scaled(tensor.values, prescale_factor),
                           name=f"{name}_values" if name else "allreduce_values")
        indices = allgather(tensor.indices, name=f"{name}_indices" if name else "allreduce_indices")
        if op == Average:
            values = values / tf.cast(info.size, values.dtype)
        return tf.IndexedSlices(_scaled(values, postscale_factor), indices, tensor.dense_shape)
    tensor = as_tensor(tensor)
    dtype = tensor.dtype
    if dtype in _SUMMED_AS_FLOAT:
        # AllReduceN averages over the processes that contribute (those that
        # have joined add zeros).
        key, op_name = _naming.key(name, "allreduce")
        x = _scaled(tf.cast(tensor, tf.float32), prescale_factor)
        total = ops().all_reduce_n(input=[x], op="avg" if op == Average else "sum", key=key,
                                   name=op_name)[0]
        total.set_shape(x.shape)
        return tf.cast(_scaled(total, postscale_factor), dtype)
    check_dtype("allreduce", tensor, _SUMMED_AS_FLOAT + _SUMMED_BY_GATHER)
    if dtype.is_integer and (op == Average or not all(
            isinstance(f, (int, float)) and f == 1 for f in (prescale_factor, postscale_factor))):
        raise TypeError(f"qel_tensorflow.allreduce: {dtype.name} tensors can only be summed "
                        "(op=qel_tensorflow.Sum, no scale factors); cast to a float type to "
                        "average them")
    total = tf.reduce_sum(_gather_fixed(_scaled(tensor, prescale_factor), info, "allreduce", name,
                                        "allreduce"), axis=0)
    if op == Average:
        total = total / tf.cast(info.size, dtype)
    return _scaled(total, postscale_factor)


def allreduce_n(tensors, op="avg", name=None, labels=None):
    """Sum (op="sum" or Sum) or average (op="avg" or Average) a list of
    float32, float16 or bfloat16 tensors across all processes.

    Inside a tf.function: one fused AllReduceN op for the whole list, paired
    by name.  float16 tensors travel as float16 when every tensor is float16
    and the process has a GPU, else as float32.  In eager mode: one all-reduce
    per tensor.  labels: what each tensor is, for error messages."""
    require_init("allreduce_n")
    op = reduce_op(op, what="allreduce_n")
    tensors = [as_tensor(t) for t in tensors]
    for t in tensors:
        check_dtype("allreduce_n", t, _SUMMED_AS_FLOAT)
    if not tensors:
        return []
    if tf.executing_eagerly():
        names = labels or [f"{name}.{i}" if name else None for i in range(len(tensors))]
        return [allreduce(t, op=op, name=n) for t, n in zip(tensors, names)]
    # float16 kernels exist on the GPU: the question is where TensorFlow runs
    # this process's ops, not whether the collective library found a device.
    wire = tf.float16 if tensorflow_has_gpu() and all(t.dtype == tf.float16 for t in tensors) \
        else tf.float32
    key, op_name = _naming.key(name, "allreduce_n")
    out = ops().all_reduce_n(input=[tf.cast(t, wire) for t in tensors],
                             op="avg" if op == Average else "sum", key=key,
                             labels=[str(l) for l in labels or []], name=op_name)
    # The op infers the shape of its first output only; each output has its
    # input's shape (EnsureShape carries it to graph builders that read shapes
    # on the C++ side too).
    return [tf.cast(tf.ensure_shape(o, t.shape), t.dtype) for o, t in zip(out, tensors)]


def grouped_allreduce(tensors, average=None, name=None, op=None, prescale_factor=1.0,
                      postscale_factor=1.0):
    """allreduce() of each tensor of a list; inside a tf.function, float32,
    float16 and bfloat16 tensors go through one fused AllReduceN op."""
    require_init("grouped_allreduce")
    op = reduce_op(op, average, "grouped_allreduce")
    tensors = list(tensors)
    fused = not tf.executing_eagerly() and all(
        not isinstance(t, tf.IndexedSlices) and as_tensor(t).dtype in _SUMMED_AS_FLOAT
        for t in tensors)
    if not fused:
        return chained(lambda t: allreduce(t, op=op, name=name, prescale_factor=prescale_factor,
                                           postscale_factor=postscale_factor), tensors)
    out = allreduce_n([_scaled(as_tensor(t), prescale_factor) for t in tensors], op=op, name=name)
    return [_scaled(o, postscale_factor) for o in out]


def allgather(tensor, name=None):
    """Every process's tensor, concatenated along the first dimension in rank
    order.  The first dimensions may differ between processes, the others
    must not (a scalar counts as a vector of one).  Any type but string; the
    bits travel unchanged.  name: the name it pairs by."""
    info = require_init("allgather")
    tensor = as_tensor(tensor)
    if tensor.dtype == tf.string:
        _to_wire(tensor, "allgather")
    if tensor.shape.rank == 0:
        tensor = tf.reshape(tensor, [1])
    shape = tf.shape(tensor, out_type=tf.int64)
    table = _gather_fixed(tf.stack([shape[0], tf.reduce_prod(shape[1:])]), info, "allgather",
                          f"{name}_shapes" if name else None, "allgather_shapes")
    rows, row_sizes = table[:, 0], table[:, 1]
    check = tf.debugging.assert_equal(
        row_sizes, tf.fill([info.size], row_sizes[info.rank]),
        message="qel_tensorflow.allgather: the tensors' shapes after the first dimension "
                "differ between processes")
    with tf.control_dependencies([check] if check is not None else []):
        offset = tf.reduce_sum(rows[:info.rank])
        after = tf.reduce_sum(rows[info.rank + 1:])
    wire = _to_wire(tensor, "allgather")
    pads = tf.concat([[[offset, after]], tf.zeros([wire.shape.rank - 1, 2], tf.int64)], 0)
    out = _sum_wire(tf.pad(wire, pads), name, "allgather")
    out.set_shape([None] + wire.shape[1:])
    return _from_wire(out, tensor.dtype)


def broadcast(tensor, root_rank=0, name=None):
    """root_rank's value of tensor, on every process: any type the Bcast op
    takes (strings included); other types travel bit for bit through a sum to
    which only the root contributes.  name: the name it pairs by."""
    info = require_init("broadcast")
    root_rank = int(root_rank)
    if not 0 <= root_rank < info.size:
        raise ValueError(f"qel_tensorflow.broadcast: root_rank {root_rank} is not a rank of "
                         f"this job of {info.size} processes")
    tensor = as_tensor(tensor)
    if tensor.dtype in _BCAST_TYPES:
        key, op_name = _naming.key(name, "broadcast")
        return ops().bcast(input=tensor, root=root_rank, key=key, name=op_name)
    wire = _to_wire(tensor, "broadcast")
    if info.rank != root_rank:
        wire = tf.zeros_like(wire)
    return _from_wire(_sum_wire(wire, name, "broadcast"), tensor.dtype)


def _is_resource_variable(t):
    """A TF2 (resource) variable, or a Keras 3 variable (which wraps one)."""
    from tensorflow.python.ops import resource_variable_ops  # pylint: disable=import-outside-toplevel
    if isinstance(t, resource_variable_ops.BaseResourceVariable):
        return True
    keras = sys.modules.get("keras")
    return keras is not None and isinstance(t, getattr(keras, "Variable", ()))


def _variable_name(v):
    return getattr(v, "path", None) or getattr(v, "name", None) or "variable"


def broadcast_variables(variables, root_rank=0, name=None):
    """Assign root_rank's values to variables on every process (each paired by
    its variable's name)."""
    require_init("broadcast_variables")
    variables = list(variables)
    prefix = f"{name}/" if name else "broadcast_variables/"
    values = [broadcast(v, root_rank, name=prefix + _variable_name(v)) for v in variables]
    assigns = [v.assign(value) for v, value in zip(variables, values)]
    return None if tf.executing_eagerly() else tf.group(*assigns)


def barrier(name=None):
    """Return once every process has called barrier()."""
    require_init("barrier")
    return _all_reduce(tf.zeros([1]), name, "barrier")


def join():
    """This process has run out of data.  Until every process has joined, it
    takes part in every all-reduction of the others with zeros (their
    averages divide by the processes that contributed); other collectives
    fail meanwhile.  Returns the rank that joined last (a tensor inside a
    graph, an int in eager mode)."""
    require_init("join")
    last = ops().join()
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
    allowed = (tf.float32, tf.float16) if tensorflow_has_gpu() else (tf.float32,)
    for t in tensors:
        check_dtype("allreduce_async", t, allowed)
    key, op_name = _naming.key(name, "allreduce_async")
    return ops().all_reduce_async(event_id=event_id, inputs=tensors, key=key, name=op_name)
