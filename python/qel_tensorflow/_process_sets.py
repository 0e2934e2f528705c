"""Process sets: collectives over part of the job.

Every process registers the same sets in the same order (init(process_sets=)
or add_process_set); the op library numbers them from 1, never reusing an
id, and a collective's process_set_id attribute names the set it runs in.
The job itself is global_process_set, id 0.  Ranks are the job's ranks."""
import ctypes
import numbers

from ._library import native
from .basics import job_comm, rank, require_init, set_info


def _as_rank(value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"qel_tensorflow.ProcessSet: ranks are ints, not {value!r}")
    return int(value)


def _is_comm(value):
    return callable(getattr(value, "Get_group", None)) and callable(getattr(value, "py2f", None))


def _comm_ranks(comm):
    """The job ranks of an mpi4py communicator's processes."""
    from mpi4py import MPI  # pylint: disable=import-outside-toplevel
    job = job_comm() if job_comm() is not None else MPI.COMM_WORLD
    mine, everyone = comm.Get_group(), job.Get_group()
    try:
        ranks = MPI.Group.Translate_ranks(mine, list(range(mine.Get_size())), everyone)
    finally:
        mine.Free()
        everyone.Free()
    if any(r == MPI.UNDEFINED for r in ranks):
        raise ValueError("qel_tensorflow.ProcessSet: the communicator has processes outside "
                         "this job")
    return sorted(ranks)


class ProcessSet:
    """A set of the job's processes that collectives may run within.

    ProcessSet(ranks) takes job ranks (kept sorted; a rank twice is
    refused); ProcessSet(comm) the processes of an mpi4py communicator.  A
    set is used once registered (init(process_sets=[...]) or
    add_process_set), which gives it its process_set_id."""

    def __init__(self, ranks_or_comm):
        self.process_set_id = None
        self.mpi_comm = None
        self._ranks = None
        if _is_comm(ranks_or_comm):
            self.mpi_comm = ranks_or_comm
            return
        if isinstance(ranks_or_comm, (str, bytes)) or not hasattr(ranks_or_comm, "__iter__"):
            raise TypeError("qel_tensorflow.ProcessSet: give a list of ranks or an mpi4py "
                            f"communicator, not {ranks_or_comm!r}")
        ranks = [_as_rank(r) for r in ranks_or_comm]
        twice = sorted({r for r in ranks if ranks.count(r) > 1})
        if twice:
            raise ValueError(f"qel_tensorflow.ProcessSet: rank(s) {twice} given more than once "
                             f"in {ranks}")
        self._ranks = sorted(ranks)

    @property
    def ranks(self):
        """The job ranks of the set's processes, ascending."""
        if self._ranks is None:
            require_init("ProcessSet.ranks")
            self._ranks = _comm_ranks(self.mpi_comm)
        return list(self._ranks)

    def _info(self, what):
        if self.process_set_id is None:
            raise ValueError(f"qel_tensorflow.ProcessSet.{what}: {self!r} is not registered; "
                             "register it with add_process_set (or init(process_sets=[...])) first")
        got = set_info(self.process_set_id, f"ProcessSet.{what}")
        if got is None:
            raise ValueError(f"qel_tensorflow.ProcessSet.{what}: process set "
                             f"{self.process_set_id} is unknown or removed")
        return got

    def size(self):
        """The number of processes in the set."""
        return self._info("size")[1]

    def rank(self):
        """This process's rank within the set, -1 when it is not in it."""
        return self._info("rank")[0]

    def local_size(self):
        """The set's processes on this process's node (0 when it is not in it)."""
        return self._info("local_size")[3]

    def local_rank(self):
        """This process's rank among them, -1 when it is not in the set."""
        return self._info("local_rank")[2]

    def included(self):
        """Whether this process is in the set."""
        return self.rank() >= 0

    def register(self, what="add_process_set"):
        """Registers the set on every process: each calls this (or
        add_process_set) in the same order with the same ranks; a
        difference fails on every process.  Returns the set."""
        require_init(what)
        if self.process_set_id is not None:
            raise ValueError(f"qel_tensorflow.{what}: {self!r} is registered already")
        ranks = self.ranks
        new_id = ctypes.c_int32(-1)
        error = _error(native().qel_tf_process_set_add,
                       (ctypes.c_int32 * max(1, len(ranks)))(*ranks), len(ranks),
                       ctypes.byref(new_id))
        if error is not None:
            raise ValueError(f"qel_tensorflow.{what}: {error}")
        self.process_set_id = new_id.value
        return self

    def __repr__(self):
        ranks = "comm" if self._ranks is None else self._ranks
        if self.process_set_id is None:
            return f"ProcessSet({ranks})"
        return f"ProcessSet(id {self.process_set_id}, ranks {ranks})"


class _GlobalProcessSet(ProcessSet):
    """Every process of the job."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.process_set_id = 0
        self.mpi_comm = None

    @property
    def ranks(self):
        return list(range(self.size()))

    def __repr__(self):
        return "global_process_set"


global_process_set = _GlobalProcessSet()


def _error(lib_call, *args):
    error = ctypes.create_string_buffer(1024)
    failed = lib_call(*args, error, len(error))
    return error.value.decode(errors="replace") if failed else None


def add(process_set, what="add_process_set"):
    """Registers a set (a ProcessSet, or its ranks) on every process; see
    ProcessSet.register.  Returns the set."""
    if not isinstance(process_set, ProcessSet):
        process_set = ProcessSet(process_set)
    return process_set.register(what)


def remove(process_set, what="remove_process_set"):
    """Unregisters a set on every process (each calls this in the same
    order); its id is not given again.  Returns True."""
    require_init(what)
    if process_set is global_process_set:
        raise ValueError(f"qel_tensorflow.{what}: global_process_set cannot be removed")
    if not isinstance(process_set, ProcessSet) or process_set.process_set_id is None:
        raise ValueError(f"qel_tensorflow.{what}: {process_set!r} is not a registered ProcessSet")
    error = _error(native().qel_tf_process_set_remove, process_set.process_set_id)
    if error is not None:
        raise ValueError(f"qel_tensorflow.{what}: {error}")
    process_set.process_set_id = None
    return True


class Resolved:
    """A collective's set: its id, and this process's rank and size in it."""

    def __init__(self, process_set_id, set_rank, set_size, ranks):
        self.id, self.rank, self.size, self._ranks = process_set_id, set_rank, set_size, ranks

    @property
    def ranks(self):
        return list(range(self.size)) if self._ranks is None else self._ranks


def resolve(process_set, what):
    """The set a collective runs in (None: the job), or a clear error when it
    is not registered, removed, or does not hold this process."""
    require_init(what)
    if process_set is None:
        process_set = global_process_set
    if not isinstance(process_set, ProcessSet):
        raise TypeError(f"qel_tensorflow.{what}: process_set must be a ProcessSet, not "
                        f"{process_set!r}")
    set_id = process_set.process_set_id
    if set_id is None:
        raise ValueError(f"qel_tensorflow.{what}: {process_set!r} is not registered (or was "
                         "removed); register it with add_process_set or init(process_sets=[...])")
    got = set_info(set_id, what)
    if got is None:
        raise ValueError(f"qel_tensorflow.{what}: process set {set_id} is unknown or removed")
    if got[0] < 0:
        raise ValueError(f"qel_tensorflow.{what}: this process (rank {rank()}) is not in process "
                         f"set {set_id} (ranks {process_set.ranks})")
    return Resolved(set_id, got[0], got[1], None if set_id == 0 else process_set.ranks)
