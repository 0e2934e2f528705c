"""Python objects across processes: broadcast_object, broadcast_object_fn,
allgather_object.

Objects travel pickled (protocol 5), as bytes between the processes of this
job: a process unpickles only what another process of the same job sent, so
use them for objects of your own program, never for data from elsewhere.
In eager mode, or in a tf.compat.v1 graph through its default session."""
import functools
import pickle

import numpy as np
import tensorflow as tf

from .basics import rank, require_init
from .collectives import allgather, broadcast


def _session(what):
    """None in eager mode; in a graph, its default session, which runs the
    collectives."""
    if tf.executing_eagerly():
        return None
    session = tf.compat.v1.get_default_session()
    if session is None or session.graph is not tf.compat.v1.get_default_graph():
        raise RuntimeError(f"qel_tensorflow.{what}: Python objects travel in eager mode, or in a "
                           "tf.compat.v1 graph through its default session (with "
                           "tf.compat.v1.Session(): ...); this graph has no default session "
                           "(inside tf.function, call it outside the function)")
    return session


def _value(tensor, session):
    return tensor.numpy() if session is None else session.run(tensor)


def _as_bytes(obj):
    data = pickle.dumps(obj, protocol=5)
    return tf.constant(np.frombuffer(data, np.uint8))


def broadcast_object(obj, root_rank=0, name=None, process_set=None):
    """root_rank's obj, on every process (of process_set, which root_rank,
    a rank of the job, must belong to); the others' obj is ignored."""
    require_init("broadcast_object")
    session = _session("broadcast_object")
    name = name or "broadcast_object"
    mine = _as_bytes(obj) if rank() == root_rank else tf.zeros([0], tf.uint8)
    size = _value(broadcast(tf.constant([int(mine.shape[0])], tf.int64), root_rank,
                            name=name + ".size", process_set=process_set), session)
    data = mine if rank() == root_rank else tf.zeros([int(size[0])], tf.uint8)
    data = _value(broadcast(data, root_rank, name=name + ".data", process_set=process_set),
                  session)
    return pickle.loads(data.tobytes())


def broadcast_object_fn(root_rank=0, name=None, process_set=None):
    """A decorator: the function runs on root_rank only, and every process
    gets its result."""
    def decorate(fn):
        @functools.wraps(fn)
        def wrapped(*args, **kwargs):
            result = fn(*args, **kwargs) if rank() == root_rank else None
            return broadcast_object(result, root_rank,
                                    name=name or f"broadcast_object_fn.{fn.__name__}",
                                    process_set=process_set)
        return wrapped
    return decorate


def allgather_object(obj, name=None, process_set=None):
    """Every process's obj (of process_set), in a list in rank order."""
    require_init("allgather_object")
    session = _session("allgather_object")
    name = name or "allgather_object"
    mine = _as_bytes(obj)
    sizes = _value(allgather(tf.constant([int(mine.shape[0])], tf.int64), name=name + ".sizes",
                             process_set=process_set), session)
    data = _value(allgather(mine, name=name + ".data", process_set=process_set), session)
    out, at = [], 0
    for size in sizes:
        out.append(pickle.loads(data[at:at + size].tobytes()))
        at += int(size)
    return out
