"""The names collectives pair by across processes.

Every collective op carries a key: the same on every process that runs the
same program, whatever the order in which TensorFlow traces functions or runs
ops.  Inside a tf.function it is the function's name (and those of the
functions and branches around it, without their trace suffixes) followed by
the op's name in that graph; in a tf.compat.v1 graph the op's name; in eager
mode the caller's name or the collective's own, so that eager calls pair by
count, in program order.

Within one graph no two collectives share a key: the package's own keys are
made free (free_key), and a key given twice (claim) is refused, since the
processes would pair the two ops in whatever order each runs them.
"""
import re
import weakref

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


# graph -> the keys of its collectives
_claimed = weakref.WeakKeyDictionary()


def _graph_keys():
    graph = tf.compat.v1.get_default_graph()
    keys = _claimed.get(graph)
    if keys is None:
        keys = _claimed[graph] = set()
    return keys


def free_key(base):
    """base, or else base_1, base_2, ...: the first key that no collective of
    the current graph has.  The same on every process that builds the same
    graph; eager mode: base."""
    if tf.executing_eagerly():
        return base
    keys = _graph_keys()
    k, n = base, 0
    while k in keys:
        n += 1
        k = f"{base}_{n}"
    return k


def claim(k, op):
    """Records key k for a collective op (its type name) of the current graph;
    a key that another collective of the graph has is refused (ValueError)."""
    if not k or tf.executing_eagerly():
        return
    keys = _graph_keys()
    if k in keys:
        raise ValueError(
            f"qel_tensorflow: {op} key={k!r}: another collective of this graph has the same key; "
            "the processes would pair the two in whatever order each runs them. Give every "
            "collective of a graph a key of its own")
    keys.add(k)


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
    return free_key("/".join(list(reversed(path)) + [unique])), base
