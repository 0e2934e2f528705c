"""Names that programs written for the common data-parallel API use beside
the collectives: build queries, the job's shape as tensors, the hosts of the
job, and tf.compat.v1 graph helpers."""
import ctypes

import tensorflow as tf
from tensorflow.python.framework import kernels

from ._library import native, ops
from .basics import require_init, set_info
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


def _in_set(process_set_id, what, index):
    """This process's rank, size, local rank or local size (index 0-3) in a
    process set (0: the job); ranks -1 outside the set."""
    got = set_info(int(process_set_id), what)
    if got is None:
        raise ValueError(f"qel_tensorflow.{what}: process set {process_set_id} is unknown or "
                         "removed")
    return got[index]


def rank_op(name=None, process_set_id=0):
    """This process's rank (in process set process_set_id; -1 outside it)
    as an int32 tensor."""
    return _as_op(_in_set(process_set_id, "rank_op", 0), name or "rank")


def size_op(name=None, process_set_id=0):
    return _as_op(_in_set(process_set_id, "size_op", 1), name or "size")


def local_rank_op(name=None, process_set_id=0):
    return _as_op(_in_set(process_set_id, "local_rank_op", 2), name or "local_rank")


def local_size_op(name=None, process_set_id=0):
    return _as_op(_in_set(process_set_id, "local_size_op", 3), name or "local_size")


def process_set_included_op(process_set_id=0, name=None):
    """1 (int32) when this process is in process set process_set_id, else 0."""
    rank = _in_set(process_set_id, "process_set_included_op", 0)
    return _as_op(int(rank >= 0), name or "process_set_included")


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
