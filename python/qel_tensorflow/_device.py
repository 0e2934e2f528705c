"""The GPU of this process, for init(): TensorFlow sees and uses exactly the
GPU that the collective library is bound to, and grows its memory as needed
instead of reserving nearly all of it (the library's buffers need room too).

The GPU is chosen by the launcher's local rank among the GPUs that this
process can see, so that it works both when every process sees all GPUs of
its node and when a scheduler gives each process one (CUDA_VISIBLE_DEVICES).
"""
import tensorflow as tf


def bind_gpu(requested, local_rank):
    """Make TensorFlow use one GPU; return its index for the Init op.

    requested: the index the caller asked for, or None: the local rank
    (0 when started alone) modulo the number of visible GPUs.  Without a GPU
    that TensorFlow can use, nothing is changed and the index is returned as
    before: requested, else the local rank, else 0.
    """
    gpus = tf.config.list_physical_devices("GPU")
    if not gpus:
        return requested if requested is not None else (local_rank or 0)
    index = requested if requested is not None else (local_rank or 0) % len(gpus)
    if not 0 <= index < len(gpus):
        raise ValueError(f"qel_tensorflow.init: gpu={index}, but this process sees "
                         f"{len(gpus)} GPU(s) (0 to {len(gpus) - 1})")
    gpu = gpus[index]
    try:
        tf.config.set_visible_devices([gpu], "GPU")
        tf.config.experimental.set_memory_growth(gpu, True)
    except RuntimeError as e:
        # TensorFlow has set up its GPUs already: fine only if it uses this one.
        if tf.config.get_visible_devices("GPU") != [gpu]:
            raise RuntimeError(
                "qel_tensorflow.init: TensorFlow has already set up its GPUs, so it cannot be "
                f"bound to GPU {index}; call qel_tensorflow.init() before any TensorFlow "
                "operation") from e
    return index


def tensorflow_has_gpu():
    """Whether TensorFlow places this process's work on a GPU (the question
    for float16 kernels, rather than whether the collective library found a
    device)."""
    return bool(tf.config.list_logical_devices("GPU"))
