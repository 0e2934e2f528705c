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

from ._control import HostsUpdatedInterrupt
from ._run import run
from ._state import ObjectState, State, TensorFlowKerasState, TensorFlowState

_KERAS = ("CommitStateCallback", "UpdateBatchStateCallback", "UpdateEpochStateCallback")

__all__ = ["run", "State", "ObjectState", "TensorFlowState", "TensorFlowKerasState",
           "HostsUpdatedInterrupt", *_KERAS]


def __getattr__(name):
    # Keras is imported only when its callbacks are used.
    if name in _KERAS:
        return getattr(importlib.import_module(f"{__name__}._keras"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
