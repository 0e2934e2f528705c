"""Gradients of the collective ops, so that tape.gradient can go through
them (registered once the op library is loaded).

- AllReduceN, AllReduce: the gradient is reduced the same way (sum or
  average) as the forward values were (min, max and product: no gradient);
- Bcast: the root receives the average of every process's gradient, the
  others zeros (their input did not reach the output), after taking part;
- Allgather: the average of every process's gradient, of which each process
  takes the rows of its own input;
- Reducescatter: every process's gradient gathered (times the number of
  processes for a sum): the adjoint of Allgather's;
- Alltoall: the gradient's rows sent back to where they came from.

Each gradient collective pairs by its forward op's name with "/grad"
appended (then "_1", "_2", ... for further gradients of one op in a graph),
and runs in the forward op's process set (ranks and sizes above are the
set's; a broadcast's root is a rank of the job).
"""
import tensorflow as tf

from . import _naming
from ._library import ops
from .basics import rank, set_info

_registered = False


def _attr(op, name, default):
    try:
        return op.get_attr(name)
    except (ValueError, KeyError, AttributeError):
        return default


def _grad_key(op, default):
    key = _attr(op, "key", b"")
    key = key.decode() if isinstance(key, bytes) else key
    if key:
        return _naming.free_key(key + "/grad"), _naming.op_name(None, default)
    return _naming.key(None, default)


def _dense(grad, like):
    if grad is None:
        return tf.zeros_like(like)
    return tf.convert_to_tensor(grad)


def _word(value):
    return value.decode() if isinstance(value, bytes) else value


def _set(op):
    """The forward op's process set id."""
    return _attr(op, "process_set_id", 0)


def _set_rank_size(op):
    got = set_info(_set(op), "gradient")
    if got is None:
        raise ValueError(f"qel_tensorflow: the gradient of {op.name} runs in process set "
                         f"{_set(op)}, which is unknown or removed")
    return got[0], got[1]


def _allreduce_n_grad(op, *grads):
    if _word(op.get_attr("op")) not in ("sum", "avg"):
        return [None] * len(op.inputs)
    grads = [_dense(g, out) for g, out in zip(grads, op.outputs)]
    key, name = _grad_key(op, "allreduce_n_grad")
    labels = [l.decode() if isinstance(l, bytes) else l for l in _attr(op, "labels", [])]
    reduction = op.get_attr("op")
    reduction = reduction.decode() if isinstance(reduction, bytes) else reduction
    out = ops().all_reduce_n(input=grads, op=reduction, key=key, labels=labels, name=name,
                             process_set_id=_set(op))
    return [tf.ensure_shape(o, g.shape) for o, g in zip(out, grads)]


def _allreduce_grad(op, grad):
    key, name = _grad_key(op, "allreduce_grad")
    out = ops().all_reduce(input=_dense(grad, op.outputs[0]), key=key, name=name,
                           process_set_id=_set(op))
    out.set_shape(op.outputs[0].shape)
    return out


def _bcast_grad(op, grad):
    x = op.inputs[0]
    if not x.dtype.is_floating:
        return None
    key, name = _grad_key(op, "broadcast_grad")
    g = tf.cast(_dense(grad, op.outputs[0]), tf.float32)
    total = ops().all_reduce_n(input=[g], op="avg", key=key, name=name,
                               process_set_id=_set(op))[0]
    total = tf.cast(tf.ensure_shape(total, g.shape), x.dtype)
    if rank() == op.get_attr("root"):
        return total
    # Zeros once this process has taken part: zeros alone would not run the
    # reduction in a graph, and the root would wait for ever.
    with tf.control_dependencies([total]):
        return tf.zeros_like(x)


def _allgather_grad(op, *grads):
    key, name = _grad_key(op, "allgather_grad")
    inputs = list(op.inputs)
    grads = [_dense(g, out) for g, out in zip(grads, op.outputs)]
    averaged = ops().all_reduce_n(input=grads, op="avg", key=key, name=name,
                                  process_set_id=_set(op))
    # Every process's first dimensions: where this process's rows are.
    rows = tf.stack([tf.shape(x, out_type=tf.int64)[0] for x in inputs])
    sizes_key, sizes_name = (_naming.free_key(key + "/sizes"), name + "_sizes")
    everyone = ops().allgather(input=[rows[tf.newaxis]], key=sizes_key, name=sizes_name,
                               process_set_id=_set(op))[0]
    start = tf.reduce_sum(everyone[:_set_rank_size(op)[0]], axis=0)
    return [tf.ensure_shape(s, g.shape)[start[k]:start[k] + rows[k]]
            for k, (s, g) in enumerate(zip(averaged, grads))]


def _reducescatter_grad(op, *grads):
    reduction = _word(op.get_attr("op"))
    if reduction not in ("sum", "avg"):
        return [None] * len(op.inputs)
    key, name = _grad_key(op, "reducescatter_grad")
    grads = [_dense(g, out) for g, out in zip(grads, op.outputs)]
    out = ops().allgather(input=grads, key=key, name=name, process_set_id=_set(op))
    if reduction == "sum":
        out = [o * tf.cast(_set_rank_size(op)[1], o.dtype) for o in out]
    return [tf.reshape(o, tf.shape(x)) for o, x in zip(out, op.inputs)]


def _alltoall_grad(op, grad, received_grad):
    del received_grad
    key, name = _grad_key(op, "alltoall_grad")
    back, _ = ops().alltoall(input=_dense(grad, op.outputs[0]), splits=op.outputs[1], key=key,
                             name=name, process_set_id=_set(op))
    return [tf.reshape(back, tf.shape(op.inputs[0])), None]


def register():
    """Registers the gradients (once)."""
    global _registered
    if _registered:
        return
    for name, fn in (("AllReduceN", _allreduce_n_grad), ("AllReduce", _allreduce_grad),
                     ("Bcast", _bcast_grad), ("Allgather", _allgather_grad),
                     ("Reducescatter", _reducescatter_grad), ("Alltoall", _alltoall_grad)):
        try:
            tf.RegisterGradient(name)(fn)
        except KeyError:
            pass  # registered by an earlier import of this module
    _registered = True
