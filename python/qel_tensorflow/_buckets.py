"""Cutting gradients into buckets and naming them, shared by the reducing
and the sharded optimizers."""
import hashlib
import math

import tensorflow as tf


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


def _in_xla():
    from tensorflow.python.ops import control_flow_util  # pylint: disable=import-outside-toplevel
    try:
        return control_flow_util.GraphOrParentsInXlaContext(tf.compat.v1.get_default_graph())
    except Exception:  # pylint: disable=broad-except
        return False


def refuse_xla():
    """The collective ops cannot run in a step that XLA compiles."""
    if _in_xla():
        raise RuntimeError("qel_tensorflow.DistributedOptimizer: the train step is "
                           "compiled with XLA, which cannot run the collective ops; "
                           "use model.compile(..., jit_compile=False)")
