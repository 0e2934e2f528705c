"""The names collectives pair by across processes.

Every collective op carries a key: the same on every process that runs the
same program, whatever the order in which TensorFlow traces functions or runs
ops.  Inside a tf.function it is the function's name (and those of the
functions and branches around it, without their trace suffixes) followed by
the op's name in that graph; in a tf.compat.v1 graph the op's name; in eager
mode the caller's name or the collective's own, so that eager calls pair by
count, in program order.
"""
import re

import tensorflow as tf
from tensorflow.python.framework import func_graph

_TRACE_SUFFIX = re.compile(r"_\d+$")
_NOT_IN_OP_NAMES = re.compile(r"[^A-Za-z0-9_.\-/]")


def strip_trace_suffix(name):
    """'__inference_train_step_123' -> 'train_step', 'cond_true_12' -> 'cond_true'."""
    for prefix in ("__inference_", "__forward_", "__backward_"):
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    return _TRACE_SUFFIX.sub("", name)


def op_name(name, default):
    """A valid TensorFlow op name for a collective called name (or default)."""
    base = _NOT_IN_OP_NAMES.sub("_", str(name)) if name else default
    if not base or not (base[0].isalnum() or base[0] == "."):
        base = "q" + base
    return base


def key(name, default):
    """(key, op name) for a collective the caller called name (None: default).

    Create the op with the returned op name: inside a graph, TensorFlow then
    gives it exactly the unique name the key was made from."""
    base = op_name(name, default)
    if tf.executing_eagerly():
        return (str(name) if name else default), base
    graph = tf.compat.v1.get_default_graph()
    unique = graph.unique_name(base, mark_as_used=False)
    path = []
    g = graph
    while isinstance(g, func_graph.FuncGraph):
        path.append(strip_trace_suffix(g.name))
        g = getattr(g, "outer_graph", None)
    return "/".join(list(reversed(path)) + [unique]), base
