"""The state of elastic training: committed, restored and synchronised.

A state's counters (state.epoch, state.batch, ...) are attributes, saved
with it.  commit() saves the state and then checks, together with every
other process, whether the launcher has announced new hosts.  Under the
elastic launcher a commit is kept on every host where it outlives the
processes (see _store); a restarted job agrees on the newest complete
commit found on any of its hosts and every process takes it.
"""
import contextlib
import pickle
import sys

import numpy as np
import tensorflow as tf

from .. import _settings
from ..basics import local_rank, rank, require_init, size
from .._flavour import make_optimizer_state, optimizer_variables
from ..collectives import allgather, broadcast, broadcast_variables
from . import _control
from ._store import HostStore, MemoryStore

_store = None
_owner = None


def _the_store(state):
    """Where state keeps its commits: in its own memory outside the
    launcher; under it, the host's store, which one state per process
    holds."""
    global _store, _owner
    settings = _settings.elastic()
    if settings.job is None:
        return MemoryStore()
    if _owner is not None and _owner is not state:
        raise RuntimeError("qel_tensorflow.elastic: this process already has a state whose "
                           "commits the job keeps; use one state object per process")
    if _store is None:
        _store = HostStore(settings.job, settings.base_dir, writer=local_rank() == 0)
    _owner = state
    return _store


def _broadcast_bytes(data, root):
    n = int(broadcast(tf.constant([len(data) if data is not None else 0], tf.int64),
                      root).numpy()[0])
    buf = tf.constant(np.frombuffer(data, np.uint8)) if rank() == root else \
        tf.zeros([n], tf.uint8)
    return broadcast(buf, root).numpy().tobytes()


def _variable_name(v):
    return getattr(v, "path", None) or v.name


def _layout(v):
    return (_variable_name(v), tf.as_dtype(v.dtype).name, tuple(int(d) for d in v.shape))


class State:
    """Base of elastic states: save(), restore() and sync() are the
    subclass's; commit() saves and then checks for host updates.  Reset
    callbacks run when the job has been restarted (after a failure or for
    new hosts), once the state is restored, with size() already the new
    number of processes."""

    def __init__(self):
        self._reset_callbacks = []

    def register_reset_callbacks(self, callbacks):
        self._reset_callbacks.extend(callbacks)

    def on_reset(self):
        self.reset()
        for callback in self._reset_callbacks:
            callback()

    def reset(self):
        """Called when the job has been restarted, before the callbacks."""

    def commit(self):
        """Save the state, then raise HostsUpdatedInterrupt on every process
        if the launcher has announced new hosts."""
        self.save()
        try:
            self.check_host_updates()
        except _control.HostsUpdatedInterrupt as e:
            e.saved = True
            raise

    def check_host_updates(self):
        _control.check_host_updates()

    def save(self):
        raise NotImplementedError

    def restore(self):
        raise NotImplementedError

    def sync(self):
        raise NotImplementedError


class ObjectState(State):
    """A state of Python values, given as keywords and read and written as
    attributes (state.epoch); saved by pickling them.  Every process must
    hold the same values."""

    def __init__(self, **kwargs):
        super().__init__()
        require_init("elastic.ObjectState")
        for name in kwargs:
            if name.startswith("_") or hasattr(type(self), name):
                raise ValueError(f"qel_tensorflow.elastic: {name!r} cannot be a counter of a "
                                 "state (it starts with _ or names a method or attribute)")
        self._names = tuple(kwargs)
        self.__dict__.update(kwargs)
        self._sequence = 0
        self._generation = _settings.elastic().resets
        self._synced = False
        self._store = _the_store(self)

    # What the state is made of; subclasses add variables.
    def _variables(self):
        return []

    def _values(self):
        return {name: getattr(self, name) for name in self._names}

    def save(self):
        """Keep the state as it is now as the newest commit."""
        self._sequence += 1
        if not self._store.writer:
            return
        variables = self._variables()
        arrays = [np.asarray(tf.convert_to_tensor(v)) for v in variables]
        manifest = pickle.dumps({"values": self._values(),
                                 "variables": [_layout(v) for v in variables]},
                                protocol=pickle.HIGHEST_PROTOCOL)
        self._store.write((self._generation, self._sequence), manifest, arrays)

    def restore(self):
        """Go back to the newest commit."""
        commit = self._store.newest()
        if commit is None:
            raise RuntimeError("qel_tensorflow.elastic: restore(): nothing has been committed")
        with commit:
            self._load(commit)

    def _load(self, commit):
        """Take a commit that passed the store's checks."""
        manifest = pickle.loads(commit.manifest)
        variables = self._variables()
        mine = [_layout(v) for v in variables]
        theirs = [tuple(x) for x in manifest["variables"]]
        if [m[1:] for m in mine] != [t[1:] for t in theirs]:
            raise RuntimeError(
                "qel_tensorflow.elastic: the committed variables differ from this state's "
                f"(committed: {len(theirs)} variables {theirs[:3]}...; here: {len(mine)} "
                f"variables {mine[:3]}...); build the model and optimizer the same way before "
                "the state is synchronised")
        for v, (_, dtype, shape), data in zip(variables, theirs, commit.arrays):
            dtype = tf.as_dtype(dtype).as_numpy_dtype
            if data.nbytes != np.dtype(dtype).itemsize * int(np.prod(shape)):
                raise RuntimeError(f"qel_tensorflow.elastic: the commit's {_variable_name(v)} "
                                   f"has {data.nbytes} bytes, not those of {shape}")
            v.assign(np.array(data).view(dtype).reshape(shape))
        self.__dict__.update(manifest["values"])
        self._sequence = commit.commit_id[1]

    def sync(self):
        """Give every process the same state: the first time in a job of the
        launcher, the newest commit that any host holds (rank 0's state if
        none does); otherwise rank 0's.  Then save it."""
        root, found = 0, None
        if not self._synced and self._store.persistent:
            root, found = self._take_newest_commit()
        self._synced = True
        broadcast_variables(self._variables(), root)
        values = pickle.dumps((self._values(), self._sequence), protocol=pickle.HIGHEST_PROTOCOL)
        values, self._sequence = pickle.loads(_broadcast_bytes(values, root))
        self.__dict__.update(values)
        if found is not None and rank() == 0:
            counters = ", ".join(f"{k}={v!r}" for k, v in values.items()
                                 if isinstance(v, (int, float, str)))
            print(f"qel_tensorflow.elastic: {size()} processes resume from commit "
                  f"{found[0]}-{found[1]} (held by process {root}): {counters}",
                  file=sys.stderr, flush=True)
        self.save()

    def _take_newest_commit(self):
        """Agree with every process on the newest commit that some host
        holds and load it on the lowest rank that holds it: that rank and
        the commit's id, or (0, None) if no host holds one."""
        commit = self._store.newest() if self._store.writer else None
        with commit if commit is not None else contextlib.nullcontext():
            mine = [1, *commit.commit_id] if commit is not None else [0, 0, 0]
            found = allgather(tf.constant([mine], tf.int64)).numpy()
            holders = [(int(g), int(s), -r) for r, (has, g, s) in enumerate(found) if has]
            if not holders:
                return 0, None
            generation, sequence, root = max(holders)
            if rank() == -root:
                self._load(commit)
        return -root, (generation, sequence)


class TensorFlowState(ObjectState):
    """A state of TensorFlow variables and counters."""

    def __init__(self, variables=None, session=None, **kwargs):
        if session is not None:
            raise ValueError("qel_tensorflow.elastic.TensorFlowState: sessions (TensorFlow 1) "
                             "are not supported; pass the variables")
        self.variables = list(variables or [])
        super().__init__(**kwargs)

    def _variables(self):
        return self.variables


class TensorFlowKerasState(ObjectState):
    """A state of a Keras model's variables, its optimizer's (the model's
    compiled optimizer by default) and counters."""

    def __init__(self, model, optimizer=None, backend=None, **kwargs):
        del backend
        self.model = model
        self.optimizer = optimizer if optimizer is not None else getattr(model, "optimizer", None)
        super().__init__(**kwargs)

    def _variables(self):
        optimizer = self.optimizer
        if optimizer is None:
            return list(self.model.variables)
        make_optimizer_state(optimizer, self.model.trainable_variables)
        return list(self.model.variables) + optimizer_variables(optimizer)
