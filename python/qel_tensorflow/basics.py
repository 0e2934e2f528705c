"""Start-up and the job's shape: init, rank, size and their relatives, and
how the process ends."""
import atexit
import collections
import ctypes
import os
import sys

import tensorflow as tf

from . import _device
from ._library import library_path, ops

Info = collections.namedtuple("Info", "rank size local_rank local_size gpu")

_info = None
_shut_down = False


def _launcher_local_rank():
    """The launcher's local rank, only to choose a GPU before MPI is up (every
    number the package reports comes from MPI)."""
    for var in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "MV2_COMM_WORLD_LOCAL_RANK",
                "PMIX_LOCAL_RANK", "SLURM_LOCALID"):
        value = os.environ.get(var)
        if value is not None and value.strip().isdigit():
            return int(value)
    return None


def _native():
    """The op library as a C library: the copy TensorFlow loaded (loaded
    first by TensorFlow, which registers its ops only on its own load)."""
    ops()
    lib = ctypes.CDLL(library_path())
    lib.qel_tf_record_failure.argtypes = [ctypes.c_int]
    lib.qel_tf_record_failure.restype = None
    lib.qel_tf_shutdown.argtypes = []
    lib.qel_tf_shutdown.restype = None
    return lib


def _end_job_on_uncaught_exception(native):
    """An uncaught exception on one process must end the whole job: the other
    processes would otherwise wait in a collective for ever.  The traceback
    is printed as usual and Python ends as usual (atexit handlers run, files
    are flushed) with status 1; the process then leaves without the orderly
    MPI shutdown, which would wait for the others, and the launcher ends the
    job.  If Python has not ended 5 s later (a thread that does not stop),
    the process is ended then."""
    previous = sys.excepthook

    def hook(kind, value, tb):
        try:
            previous(kind, value, tb)
        finally:
            native.qel_tf_record_failure(1)

    sys.excepthook = hook


def record_exit_status(status):
    """End the process with status once Python has ended (the first status
    recorded wins), without waiting for the other processes."""
    _native().qel_tf_record_failure(int(status))


def _communicator_handle(comm):
    """The Fortran handle of an mpi4py communicator (MPI checks it), -1 for
    None (MPI_COMM_WORLD)."""
    if comm is None:
        return -1
    if not callable(getattr(comm, "py2f", None)) or not callable(getattr(comm, "Is_inter", None)):
        raise TypeError("qel_tensorflow.init: comm must be an mpi4py communicator "
                        f"(mpi4py.MPI.Comm), not {type(comm).__name__}")
    if comm.Is_inter():
        raise ValueError("qel_tensorflow.init: comm is an inter-communicator; give an "
                         "intra-communicator")
    return int(comm.py2f())


def init(comm=None, gpu=None, mode="auto", dbg=False):
    """Initialise this process; call it once, before any other function.

    comm: an mpi4py communicator: the job is then the processes of that
    communicator (every one of them calls init with it; the library works on
    duplicates of it).  None: every process of the MPI job.  An application
    may initialise MPI itself (mpi4py does at import; it needs
    MPI_THREAD_MULTIPLE) and finalise it at exit: the library stops before.
    gpu: the GPU to bind to; by default the local rank (MPI's when MPI is
    initialised already, else the launcher's), else 0, among the GPUs this
    process sees (TensorFlow then sees only that one).
    mode: the collective library's mode ("auto", "mpi" or "nccl").
    dbg: a trace line for every collective call.
    Returns Info(rank, size, local_rank, local_size, gpu), all from MPI; gpu
    is -1 without a usable GPU.  Later calls return the first result.
    """
    global _info
    if _info is not None:
        return _info
    if _shut_down:
        raise RuntimeError("qel_tensorflow.init: the collective library cannot be started "
                           "again after shutdown() in the same process")
    if isinstance(comm, (list, tuple)):
        raise TypeError("qel_tensorflow.init: comm must be an mpi4py communicator; lists of "
                        "ranks (process sets) are not supported")
    handle = _communicator_handle(comm)
    mpi = sys.modules.get("mpi4py.MPI")
    if comm is None and mpi is not None and mpi.Is_initialized() and not mpi.Is_finalized():
        local = _mpi_local_rank(mpi.COMM_WORLD)
    else:
        local = _mpi_local_rank(comm) if comm is not None else _launcher_local_rank()
    gpu = _device.bind_gpu(gpu, local)
    if not mode:
        raise ValueError("qel_tensorflow.init: mode must not be empty; use 'auto', 'mpi' or 'nccl'")
    native = _native()
    # Eagerly, also when called while a graph is being built (a tf.compat.v1
    # program's `with tf.Graph().as_default():`).
    from tensorflow.python.eager import context  # pylint: disable=import-outside-toplevel
    with context.eager_mode(), tf.device("/CPU:0"):
        outs = ops().init(user_gpuid=tf.constant([int(gpu)], tf.int32), mode=str(mode),
                          dbg=bool(dbg), comm=handle)
        _info = Info(*(int(t.numpy()[0]) for t in outs))
        from .compat import learn_hosts  # pylint: disable=import-outside-toplevel
        learn_hosts()
    # Run before every atexit handler registered earlier (Python runs them
    # last registered first) and before the interpreter finalises MPI when
    # the application owns it: the library's threads stop, its reductions
    # complete and it leaves the job while MPI still works.
    atexit.register(native.qel_tf_shutdown)
    _end_job_on_uncaught_exception(native)
    return _info


def _mpi_local_rank(comm):
    """This process's rank among the processes of comm on its node."""
    from mpi4py import MPI  # pylint: disable=import-outside-toplevel
    node = comm.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        return node.Get_rank()
    finally:
        node.Free()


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
