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

# Where each public name lives.  Names are imported when first used, so that
# the launcher (python -m qel_tensorflow.run) starts without TensorFlow.
_MODULES = {
    "_library": ("LIBRARY_NAME", "library_path"),
    "basics": ("Info", "init", "is_initialized", "local_rank", "local_size",
               "mpi_threads_supported", "rank", "shutdown", "size"),
    "collectives": ("Adasum", "Average", "Max", "Min", "ProcessSet", "Product", "ReduceOp", "Sum",
                    "allgather", "allreduce", "allreduce_async", "allreduce_n", "alltoall",
                    "barrier", "broadcast", "broadcast_variables", "global_process_set",
                    "grouped_allgather", "grouped_allreduce", "grouped_reducescatter", "join",
                    "ops", "reducescatter", "wait", "broadcast_", "add_process_set",
                    "remove_process_set"),
    "compat": ("BroadcastGlobalVariablesHook", "broadcast_global_variables", "ccl_built",
               "cross_rank", "cross_size", "cuda_built", "ddl_built", "gloo_built",
               "gloo_enabled", "is_homogeneous", "local_rank_op", "local_size_op", "mpi_built",
               "mpi_enabled", "nccl_built", "process_set_included_op", "rank_op", "rocm_built",
               "size_op"),
    "compression": ("Compression",),
    "functions": ("allgather_object", "broadcast_object", "broadcast_object_fn"),
    "gradients": ("DistributedGradientTape", "DistributedOptimizer",
                  "PartialDistributedGradientTape", "PartialDistributedOptimizer"),
    # Keras is imported only when these are used.
    "callbacks": ("BroadcastGlobalVariablesCallback", "MetricAverageCallback",
                  "LearningRateWarmupCallback", "LearningRateScheduleCallback"),
    "sync_batch_norm": ("SyncBatchNormalization",),
}
_WHERE = {name: module for module, names in _MODULES.items() for name in names}
_SUBPACKAGES = ("callbacks", "keras", "elastic")

__all__ = [name for names in _MODULES.values() for name in names]


def __getattr__(name):
    if name in _SUBPACKAGES:
        return importlib.import_module(f"{__name__}.{name}")
    if name in _WHERE:
        value = getattr(importlib.import_module(f"{__name__}.{_WHERE[name]}"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__) | set(_SUBPACKAGES))
