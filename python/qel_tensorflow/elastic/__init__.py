"""Elastic training: a lost process or host costs the work since the last
commit, not the run.

    import qel_tensorflow as qel
    qel.init()
    state = qel.elastic.TensorFlowKerasState(model, optimizer, batch=0, epoch=0)
    state.register_reset_callbacks([on_state_reset])

    @qel.elastic.run
    def train(state):
        while state.epoch < epochs:
            while state.batch < steps:
                train_step(...)            # the batch of (state.epoch, state.batch)
                state.batch += 1
                state.commit()
            state.epoch, state.batch = state.epoch + 1, 0

    train(state)

Start it with the elastic launcher (python -m qel_tensorflow.run -np N
--min-np A --max-np B --host-discovery-script S train.py): when a process
dies or the hosts change, the launcher starts the job again on the hosts
available and every process resumes from the newest commit.
"""
import importlib

from .. import _settings

# Where each public name lives, imported when first used: the launcher reads
# this package's host discovery without TensorFlow.
_MODULES = {
    "_control": ("HostsUpdatedInterrupt",),
    "_run": ("run",),
    "_state": ("ObjectState", "State", "TensorFlowKerasState", "TensorFlowState"),
    # Keras is imported only when its callbacks are used.
    "_keras": ("CommitStateCallback", "UpdateBatchStateCallback", "UpdateEpochStateCallback"),
}
_WHERE = {name: module for module, names in _MODULES.items() for name in names}

__all__ = ["run", "State", "ObjectState", "TensorFlowState", "TensorFlowKerasState",
           "HostsUpdatedInterrupt", *_MODULES["_keras"]]


def __getattr__(name):
    if name in _WHERE:
        value = getattr(importlib.import_module(f"{__name__}.{_WHERE[name]}"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))


# A process of an elastic job (started by the launcher) ends with the status
# that tells the launcher what to do, from the moment it imports this package.
if _settings.elastic().job is not None:
    from . import _control  # noqa: F401,E402
