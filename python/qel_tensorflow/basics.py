"""Start-up and the job's shape: init, rank, size and their relatives, and
how the process ends."""
import atexit
import collections
import ctypes
import sys

# _library first: without TensorFlow it says what to install.
from ._library import native  # isort: skip
from . import _device

Info = collections.namedtuple("Info", "rank size local_rank local_size gpu")

_started = False
_shut_down = False
_first = None  # what init() returned (rank() and the others ask the op library)
_comm = None  # init()'s communicator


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
    native().qel_tf_record_failure(int(status))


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


def init(comm=None, gpu=None, mode="auto", dbg=False, process_sets=None):
    """Initialise this process; call it once, before any other function.

    comm: an mpi4py communicator: the job is then the processes of that
    communicator (every one of them calls init with it; the library works on
    duplicates of it).  None: every process of the MPI job.  An application
    may initialise MPI itself (mpi4py does at import; it needs
    MPI_THREAD_MULTIPLE) and finalise it at exit: the library stops before.
    gpu: the GPU to use when the program does not choose TensorFlow's
    visible GPUs itself; by default the local rank, among the GPUs this
    process sees (TensorFlow then sees only that one).  Nothing is bound
    here: the program may still configure TensorFlow's devices after init();
    the GPU is settled when TensorFlow sets up its runtime, and the
    collective library binds the GPU TensorFlow uses at its first collective
    on the GPU (none with tensorflow-cpu: host collectives need none).
    mode: the collective library's mode ("auto", "mpi" or "nccl").
    dbg: a trace line for every collective call.
    process_sets: ProcessSets to register, in order, once started (see
    add_process_set); every process gives the same list.
    Returns Info(rank, size, local_rank, local_size, gpu), all from MPI but
    gpu: the GPU planned for this process as TensorFlow is configured now,
    -1 for none.  Later calls return the first result.
    """
    global _started, _first, _comm
    if _started:
        return _first
    if _shut_down:
        raise RuntimeError("qel_tensorflow.init: the collective library cannot be started "
                           "again after shutdown() in the same process")
    if isinstance(comm, (list, tuple)):
        raise TypeError("qel_tensorflow.init: comm must be an mpi4py communicator; give lists "
                        "of ranks as process_sets=[ProcessSet(ranks), ...]")
    process_sets = list(process_sets or [])
    for s in process_sets:
        if not callable(getattr(s, "register", None)):
            raise TypeError(f"qel_tensorflow.init: process_sets holds ProcessSets, not {s!r}")
        if s.process_set_id is not None:
            raise ValueError(f"qel_tensorflow.init: {s!r} is registered already")
    handle = _communicator_handle(comm)
    if not mode:
        raise ValueError("qel_tensorflow.init: mode must not be empty; use 'auto', 'mpi' or 'nccl'")
    _device.planned(gpu, None)  # refuses a gpu= this process does not have
    if mode == "nccl" and not _device.tensorflow_sees_gpus():
        raise RuntimeError('qel_tensorflow.init: mode "nccl" needs a usable CUDA device, and '
                           "TensorFlow sees no GPU")
    lib = native()
    # No TensorFlow op runs here (nor in graph mode, nor inside tf.compat.v1):
    # TensorFlow's devices stay open to the program's configuration; the GPU
    # is settled when TensorFlow sets up its runtime (_device), and the
    # collective library binds it at its first GPU collective.
    place = (ctypes.c_int32 * 4)()
    error = ctypes.create_string_buffer(1024)
    if lib.qel_tf_init(str(mode).encode(), int(bool(dbg)), handle, place, error, len(error)) != 0:
        raise RuntimeError(f"qel_tensorflow.init: {error.value.decode(errors='replace')}")
    watch = _device.Watch(gpu, int(place[2]), lib.qel_tf_plan_device)
    _started = True
    _comm = comm
    # Run before every atexit handler registered earlier (Python runs them
    # last registered first) and before the interpreter finalises MPI when
    # the application owns it: the library's threads stop, its reductions
    # complete and it leaves the job while MPI still works.
    atexit.register(lib.qel_tf_shutdown)
    _end_job_on_uncaught_exception(lib)
    _first = Info(*set_info(0, "init"), watch.planned)
    for process_set in process_sets:
        process_set.register("init")
    return _first


def shutdown():
    """Stop using the library in this process: later calls of its functions
    raise an error.  The collective library itself is finalised when the
    process exits (its ops may still be running in TensorFlow until then)."""
    global _started, _shut_down
    _shut_down = _shut_down or _started
    _started = False


def is_initialized():
    return _started


def require_init(what):
    """An error that says to call init() first, unless it was called."""
    if not _started:
        hint = ("it was shut down with shutdown()" if _shut_down else
                "call qel_tensorflow.init() first, once per process, before any other "
                "qel_tensorflow function")
        raise RuntimeError(f"qel_tensorflow.{what}: {hint}")


def set_info(process_set_id, what):
    """(rank, size, local_rank, local_size) of this process in a process set
    (0: the job), from the op library; rank -1 outside the set; None for an
    unknown or removed set."""
    require_init(what)
    values = [ctypes.c_int32(-1) for _ in range(4)]
    if native().qel_tf_process_set_info(int(process_set_id), *(ctypes.byref(v) for v in values)):
        return None
    return tuple(v.value for v in values)


def job_comm():
    """The mpi4py communicator init() was given, None for MPI_COMM_WORLD."""
    return _comm


def rank():
    return set_info(0, "rank")[0]


def size():
    return set_info(0, "size")[1]


def local_rank():
    return set_info(0, "local_rank")[2]


def local_size():
    return set_info(0, "local_size")[3]


def mpi_threads_supported():
    """True: the collective library starts MPI with MPI_THREAD_MULTIPLE and
    refuses to start without it."""
    require_init("mpi_threads_supported")
    return True
