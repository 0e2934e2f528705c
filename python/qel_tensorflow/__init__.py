"""Data-parallel training across processes for TensorFlow.

    import qel_tensorflow as qel
    qel.init()                                   # every process, first
    qel.broadcast_variables(model.variables, root_rank=0)
    with tf.GradientTape() as tape:
        loss = ...
    tape = qel.DistributedGradientTape(tape)     # averages the gradients
    grads = tape.gradient(loss, model.trainable_variables)

Run with ``python -m qel_tensorflow.run -np N python train.py`` (or mpirun).

The one rule of the collective operations: every process makes the same
named collectives.  Collectives pair across processes by name, whatever the
order in which processes trace functions or run ops; a collective whose type
or shape differs between processes fails on every process, and one that some
process never makes waits (reported after QEL_STALL_SECONDS).  A process that
runs out of data calls join().

Modules: basics (init, rank, size), collectives (allreduce, allgather,
broadcast), compression, gradients (DistributedGradientTape,
DistributedOptimizer), callbacks (Keras; imported when first used), elastic
(elastic training; imported when first used), run (the launcher).
"""
import importlib

from ._library import LIBRARY_NAME, library_path, ops
from .basics import (Info, init, is_initialized, local_rank, local_size, mpi_threads_supported,
                     rank, shutdown, size)
from .collectives import (Adasum, Average, Max, Min, ProcessSet, Product, ReduceOp, Sum,
                          allgather, allreduce, allreduce_async, allreduce_n, alltoall, barrier,
                          broadcast, broadcast_variables, global_process_set, grouped_allgather,
                          grouped_allreduce, grouped_reducescatter, join, reducescatter, wait)
from .compat import (BroadcastGlobalVariablesHook, broadcast_global_variables, ccl_built,
                     cross_rank, cross_size, cuda_built, ddl_built, gloo_built, gloo_enabled,
                     is_homogeneous, local_rank_op, local_size_op, mpi_built, mpi_enabled,
                     nccl_built, rank_op, rocm_built, size_op)
from .compression import Compression
from .functions import allgather_object, broadcast_object, broadcast_object_fn
from .gradients import (DistributedGradientTape, DistributedOptimizer,
                        PartialDistributedGradientTape, PartialDistributedOptimizer)

_CALLBACKS = ("BroadcastGlobalVariablesCallback", "MetricAverageCallback",
              "LearningRateWarmupCallback", "LearningRateScheduleCallback")
# Names that import Keras, loaded when first used: name -> module.
_LAZY = {"SyncBatchNormalization": "sync_batch_norm"}

__all__ = [
    "init", "shutdown", "is_initialized", "rank", "size", "local_rank", "local_size",
    "mpi_threads_supported", "Info",
    "allreduce", "grouped_allreduce", "allreduce_n", "allgather", "grouped_allgather", "broadcast",
    "alltoall", "reducescatter", "grouped_reducescatter", "Min", "Max", "Product", "Adasum",
    "broadcast_variables", "barrier", "join", "allreduce_async", "wait", "ReduceOp", "Sum", "Average",
    "ProcessSet", "global_process_set",
    "Compression", "DistributedGradientTape", "DistributedOptimizer",
    "PartialDistributedGradientTape", "PartialDistributedOptimizer", "SyncBatchNormalization",
    "broadcast_object", "broadcast_object_fn", "allgather_object",
    "rank_op", "size_op", "local_rank_op", "local_size_op", "cross_rank", "cross_size",
    "is_homogeneous", "mpi_built", "mpi_enabled", "gloo_built", "gloo_enabled", "nccl_built",
    "cuda_built", "rocm_built", "ddl_built", "ccl_built",
    "broadcast_global_variables", "BroadcastGlobalVariablesHook",
    "library_path", "ops", "LIBRARY_NAME", *_CALLBACKS,
]


def __getattr__(name):
    # Keras is imported only when its callbacks are used.
    if name in ("callbacks", "keras", "elastic"):
        return importlib.import_module(f"{__name__}.{name}")
    if name in _CALLBACKS:
        return getattr(importlib.import_module(f"{__name__}.callbacks"), name)
    if name in _LAZY:
        return getattr(importlib.import_module(f"{__name__}.{_LAZY[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
