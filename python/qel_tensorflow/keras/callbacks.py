"""The Keras callbacks of qel_tensorflow.callbacks."""
from ..callbacks import (  # noqa: F401
    BroadcastGlobalVariablesCallback, LearningRateScheduleCallback, LearningRateWarmupCallback,
    MetricAverageCallback, ModelCheckpoint)
