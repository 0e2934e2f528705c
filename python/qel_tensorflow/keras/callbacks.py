"""The Keras callbacks of qel_tensorflow.callbacks."""
from ..callbacks import (BroadcastGlobalVariablesCallback, LearningRateScheduleCallback,  # noqa: F401
                         LearningRateWarmupCallback, MetricAverageCallback)
