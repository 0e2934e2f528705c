"""Start-up and the job's shape: init, rank, size and their relatives."""
import collections
import os
import sys

import tensorflow as tf

from . import _device
from ._library import ops

Info = collections.namedtuple("Info", "rank size local_rank local_size gpu")

_info = None
_shut_down = False


def _launcher_local_rank():
    for var in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "MV2_COMM_WORLD_LOCAL_RANK",
                "PMIX_LOCAL_RANK", "SLURM_LOCALID"):
        value = os.environ.get(var)
        if value is not None and value.strip().isdigit():
            return int(value)
    return None


def _end_job_on_uncaught_exception():
    """An uncaught exception on one process must end the whole job: the other
    processes would otherwise wait in a collective for ever.  Print the
    traceback as usual, then leave at once with status 1 (without the
    orderly MPI shutdown, which would wait for the others); the launcher then
    ends the job."""
    previous = sys.excepthook

    def hook(kind, value, tb):
        try:
            previous(kind, value, tb)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(1)

    sys.excepthook = hook


def init(gpu=None, mode="auto", dbg=False):
    """Initialise this process; call it once, before any other function.

    gpu: the GPU to bind to; by default the launcher's local rank, else 0,
    among the GPUs this process sees (TensorFlow then sees only that one).
    mode: the collective library's mode ("auto", "mpi" or "nccl").
    dbg: a trace line for every collective call.
    Returns Info(rank, size, local_rank, local_size, gpu); gpu is -1 without
    a usable GPU.  Later calls return the first result.
    """
    global _info
    if _info is not None:
        return _info
    if _shut_down:
        raise RuntimeError("qel_tensorflow.init: the collective library cannot be started "
                           "again after shutdown() in the same process")
    gpu = _device.bind_gpu(gpu, _launcher_local_rank())
    if not mode:
        raise ValueError("qel_tensorflow.init: mode must not be empty; use 'auto', 'mpi' or 'nccl'")
    # Eagerly, also when called while a graph is being built (a tf.compat.v1
    # program's `with tf.Graph().as_default():`).
    from tensorflow.python.eager import context  # pylint: disable=import-outside-toplevel
    with context.eager_mode(), tf.device("/CPU:0"):
        outs = ops().init(user_gpuid=tf.constant([int(gpu)], tf.int32), mode=str(mode),
                          dbg=bool(dbg))
        _info = Info(*(int(t.numpy()[0]) for t in outs))
        from .compat import learn_hosts  # pylint: disable=import-outside-toplevel
        learn_hosts()
    _end_job_on_uncaught_exception()
    return _info


def shutdown():
    """Stop using the library in this process: later calls of its functions
    raise an error.  The collective library itself is finalised when the
    process exits (its ops may still be running in TensorFlow until then)."""
    global _info, _shut_down
    _shut_down = _shut_down or _info is not None
    _info = None


def is_initialized():
    return _info is not None


def require_init(what):
    """The Info of init(), or an error that says to call init() first."""
    if _info is None:
        hint = ("it was shut down with shutdown()" if _shut_down else
                "call qel_tensorflow.init() first, once per process, before any other "
                "qel_tensorflow function")
        raise RuntimeError(f"qel_tensorflow.{what}: {hint}")
    return _info


def rank():
    return require_init("rank").rank


def size():
    return require_init("size").size


def local_rank():
    return require_init("local_rank").local_rank


def local_size():
    return require_init("local_size").local_size


def mpi_threads_supported():
    """True: the collective library starts MPI with MPI_THREAD_MULTIPLE and
    refuses to start without it."""
    require_init("mpi_threads_supported")
    return True
