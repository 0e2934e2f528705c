"""Names that programs written for the common data-parallel API use beside
the collectives: build queries, the job's shape as tensors, the hosts of the
job, and tf.compat.v1 graph helpers."""
import ctypes

import tensorflow as tf
from tensorflow.python.framework import kernels

from ._library import native, ops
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


def _nodes(what):
    """This process's node, the number of nodes and whether every node runs
    the same number of processes, as the collective library found them at
    init() (nodes in the order of their lowest ranks)."""
    require_init(what)
    lib = native()
    values = [ctypes.c_int(-1) for _ in range(3)]
    r = lib.qel_nodes(*(ctypes.byref(v) for v in values))
    if r != 0:
        raise RuntimeError(f"qel_tensorflow.{what}: {lib.qel_status_string(r).decode()}: "
                           f"{lib.qel_last_error().decode()}")
    return [v.value for v in values]


def cross_rank():
    """The index of this process's host among the job's hosts (in the order
    of their lowest ranks)."""
    return _nodes("cross_rank")[0]


def cross_size():
    """The number of hosts of the job."""
    return _nodes("cross_size")[1]


def is_homogeneous():
    """Whether every host runs the same number of processes."""
    return bool(_nodes("is_homogeneous")[2])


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
