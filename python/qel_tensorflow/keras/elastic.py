"""The elastic names for Keras programs: `import qel_tensorflow.keras as qel`
gives qel.elastic with the states, run, and the Keras callbacks."""
from ..elastic import (HostsUpdatedInterrupt, ObjectState, State,  # noqa: F401
                       TensorFlowKerasState, TensorFlowState, run)
from ..elastic._keras import (CommitStateCallback, UpdateBatchStateCallback,  # noqa: F401
                              UpdateEpochStateCallback)

# The name Keras programs of the common API use for the same state.
KerasState = TensorFlowKerasState

__all__ = ["run", "State", "ObjectState", "TensorFlowState", "TensorFlowKerasState",
           "KerasState", "HostsUpdatedInterrupt", "CommitStateCallback",
           "UpdateBatchStateCallback", "UpdateEpochStateCallback"]
