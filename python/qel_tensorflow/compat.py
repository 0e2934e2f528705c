"""Names that programs written for the common data-parallel API use beside
the collectives: build queries, the job's shape as tensors, the hosts of the
job, and tf.compat.v1 graph helpers."""
import ctypes
import socket

import tensorflow as tf

from .basics import local_rank, local_size, rank, require_init, size
from .collectives import broadcast_variables


def mpi_built():
    """The collectives run over MPI: always."""
    return True


def mpi_enabled():
    require_init("mpi_enabled")
    return True


def gloo_built():
    return False


def gloo_enabled():
    return False


def nccl_built():
    """Whether this build has the GPU kernels and the NCCL paths (a CUDA
    build; whether a GPU is there is another question, see init())."""
    from tensorflow.python.framework import kernels  # pylint: disable=import-outside-toplevel

    from ._library import ops  # pylint: disable=import-outside-toplevel
    ops()
    return any(k.device_type == "GPU" for k in kernels.get_registered_kernels_for_op("AllReduceN").kernel)


def cuda_built():
    return nccl_built()


def rocm_built():
    return False


def ddl_built():
    return False


def ccl_built():
    return False


def _as_op(value, name):
    return tf.constant(value, tf.int32, name=name)


def rank_op(name=None):
    """This process's rank as an int32 tensor."""
    return _as_op(rank(), name or "rank")


def size_op(name=None):
    return _as_op(size(), name or "size")


def local_rank_op(name=None):
    return _as_op(local_rank(), name or "local_rank")


def local_size_op(name=None):
    return _as_op(local_size(), name or "local_size")


_hosts = None


def learn_hosts():
    """Collective, at init(): every process's host name, for cross_rank(),
    cross_size() and is_homogeneous().  Through the collective library
    directly: init() runs no TensorFlow op."""
    global _hosts
    from ._library import QEL_CHANNEL_BCAST, native  # pylint: disable=import-outside-toplevel
    lib = native()
    width = 256
    mine = socket.gethostname().encode()[:width - 1].ljust(width, b"\0")
    table = ctypes.create_string_buffer(width * size())
    r = lib.qel_allgather(QEL_CHANNEL_BCAST, mine, table, width)
    if r != 0:
        raise RuntimeError("qel_tensorflow.init: the exchange of host names failed: "
                           f"{lib.qel_status_string(r).decode()}: {lib.qel_last_error().decode()}")
    names = [table.raw[i * width:(i + 1) * width].rstrip(b"\0").decode(errors="replace")
             for i in range(size())]
    order = list(dict.fromkeys(names))
    counts = {h: names.count(h) for h in order}
    _hosts = (order.index(names[rank()]), len(order), len(set(counts.values())) == 1)


def _host_table():
    require_init("cross_rank")
    return _hosts


def cross_rank():
    """The index of this process's host among the job's hosts (in the order
    of their lowest ranks)."""
    return _host_table()[0]


def cross_size():
    """The number of hosts of the job."""
    return _host_table()[1]


def is_homogeneous():
    """Whether every host runs the same number of processes."""
    return _host_table()[2]


def broadcast_global_variables(root_rank):
    """tf.compat.v1 graphs: an op that assigns root_rank's values to every
    global variable."""
    require_init("broadcast_global_variables")
    if tf.executing_eagerly():
        raise RuntimeError("qel_tensorflow.broadcast_global_variables works in tf.compat.v1 graphs; "
                           "in eager mode use broadcast_variables(model.variables, root_rank)")
    return broadcast_variables(tf.compat.v1.global_variables(), root_rank)


class BroadcastGlobalVariablesHook(tf.compat.v1.train.SessionRunHook):
    """tf.compat.v1 sessions: broadcasts every global variable from root_rank
    once the session is created."""

    def __init__(self, root_rank, device=""):
        super().__init__()
        del device
        self.root_rank = root_rank
        self.bcast_op = None

    def begin(self):
        if self.bcast_op is None or self.bcast_op.graph != tf.compat.v1.get_default_graph():
            self.bcast_op = broadcast_global_variables(self.root_rank)

    def after_create_session(self, session, coord):
        session.run(self.bcast_op)
