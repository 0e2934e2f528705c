"""Data-parallel training across processes for TensorFlow.

    import qel_tensorflow as qel
    qel.init()                                   # every process, first
    qel.broadcast_variables(model.variables, root_rank=0)
    with tf.GradientTape() as tape:
        loss = ...
    tape = qel.DistributedGradientTape(tape)     # averages the gradients
    grads = tape.gradient(loss, model.trainable_variables)

Run with ``python -m qel_tensorflow.run -np N python train.py`` (or mpirun).

The one rule of the collective operations: every process must run the same
ones in the same order.  In a tf.function that means the same graph on every
process (the same functions traced with the same arguments); in eager mode,
the same calls in the same order.

Modules: basics (init, rank, size), collectives (allreduce, allgather,
broadcast), compression, gradients (DistributedGradientTape,
DistributedOptimizer), callbacks (Keras; imported when first used), elastic
(elastic training; imported when first used), run (the launcher).
"""
import importlib

from ._library import LIBRARY_NAME, library_path, ops
from .basics import (Info, init, is_initialized, local_rank, local_size, mpi_threads_supported,
                     rank, shutdown, size)
from .collectives import (Average, ReduceOp, Sum, allgather, allreduce, allreduce_async,
                          allreduce_n, barrier, broadcast, broadcast_variables,
                          grouped_allreduce, wait)
from .compression import Compression
from .gradients import DistributedGradientTape, DistributedOptimizer

_CALLBACKS = ("BroadcastGlobalVariablesCallback", "MetricAverageCallback",
              "LearningRateWarmupCallback", "LearningRateScheduleCallback")

__all__ = [
    "init", "shutdown", "is_initialized", "rank", "size", "local_rank", "local_size",
    "mpi_threads_supported", "Info",
    "allreduce", "grouped_allreduce", "allreduce_n", "allgather", "broadcast",
    "broadcast_variables", "barrier", "allreduce_async", "wait", "ReduceOp", "Sum", "Average",
    "Compression", "DistributedGradientTape", "DistributedOptimizer",
    "library_path", "ops", "LIBRARY_NAME", *_CALLBACKS,
]


def __getattr__(name):
    # Keras is imported only when its callbacks are used.
    if name in ("callbacks", "keras", "elastic"):
        return importlib.import_module(f"{__name__}.{name}")
    if name in _CALLBACKS:
        return getattr(importlib.import_module(f"{__name__}.callbacks"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
