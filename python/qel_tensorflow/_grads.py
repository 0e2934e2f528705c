"""Gradients of the collective ops, so that tape.gradient can go through
them (registered once the op library is loaded).

- AllReduceN, AllReduce: the gradient is reduced the same way (sum or
  average) as the forward values were;
- Bcast: the root receives the sum of every process's gradient, the others
  zeros (their input did not reach the output).

Each gradient collective pairs by its forward op's name with "/grad"
appended.
"""
import tensorflow as tf

from . import _naming
from ._library import ops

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
        return key + "/grad", _naming.op_name(None, default)
    return _naming.key(None, default)


def _dense(grad, like):
    if grad is None:
        return tf.zeros_like(like)
    return tf.convert_to_tensor(grad)


def _allreduce_n_grad(op, *grads):
    grads = [_dense(g, out) for g, out in zip(grads, op.outputs)]
    key, name = _grad_key(op, "allreduce_n_grad")
    labels = [l.decode() if isinstance(l, bytes) else l for l in _attr(op, "labels", [])]
    reduction = op.get_attr("op")
    reduction = reduction.decode() if isinstance(reduction, bytes) else reduction
    out = ops().all_reduce_n(input=grads, op=reduction, key=key, labels=labels, name=name)
    return [tf.ensure_shape(o, g.shape) for o, g in zip(out, grads)]


def _allreduce_grad(op, grad):
    key, name = _grad_key(op, "allreduce_grad")
    out = ops().all_reduce(input=_dense(grad, op.outputs[0]), key=key, name=name)
    out.set_shape(op.outputs[0].shape)
    return out


def _bcast_grad(op, grad):
    from .basics import rank  # pylint: disable=import-outside-toplevel
    x = op.inputs[0]
    if not x.dtype.is_floating:
        return None
    key, name = _grad_key(op, "broadcast_grad")
    g = tf.cast(_dense(grad, op.outputs[0]), tf.float32)
    total = ops().all_reduce_n(input=[g], op="sum", key=key, name=name)[0]
    total = tf.cast(tf.ensure_shape(total, g.shape), x.dtype)
    return total if rank() == op.get_attr("root") else tf.zeros_like(total)


def register():
    """Registers the gradients (once; the op library must be loaded)."""
    global _registered
    if _registered:
        return
    ops()
    for name, fn in (("AllReduceN", _allreduce_n_grad), ("AllReduce", _allreduce_grad),
                     ("Bcast", _bcast_grad)):
        try:
            tf.RegisterGradient(name)(fn)
        except KeyError:
            pass  # registered by an earlier import of this module
    _registered = True
