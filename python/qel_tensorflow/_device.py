"""The GPU of this process.

init() leaves TensorFlow's devices alone, so that the program can still
configure them after it (set_visible_devices, set_memory_growth).  The GPU
is settled when TensorFlow sets up its runtime (its first operation, or a
tf.compat.v1 session), the point from which TensorFlow's choice can no
longer change:

- TensorFlow sees no GPU (tensorflow-cpu, or the program hid them all): no
  device; the collective library uses its host paths only;
- the program chose the visible GPUs, or TensorFlow's runtime is already
  set up: the GPU TensorFlow uses (the first visible one);
- the program chose nothing: TensorFlow is made to see only one GPU, the
  local rank's (init's gpu= if given) modulo the number of GPUs, and to grow
  its memory as needed instead of reserving nearly all of it (the library's
  buffers need room too).  This works both when every process sees all GPUs
  of its node and when a scheduler gives each process one
  (CUDA_VISIBLE_DEVICES).

The collective library binds its CUDA device when the first GPU collective
kernel is built (host collectives need no device), to the GPU settled here
(the index of TensorFlow's physical device, which is the CUDA device
number).
"""
import threading

import tensorflow as tf


def bind_gpu(requested, local_rank):
    """Make TensorFlow use one GPU; return its index.

    requested: the index the caller asked for, or None: the local rank
    (0 when started alone) modulo the number of visible GPUs.  Without a GPU
    that TensorFlow can use, nothing is changed and the index is returned as
    before: requested, else the local rank, else 0.
    """
    gpus = tf.config.list_physical_devices("GPU")
    if not gpus:
        return requested if requested is not None else (local_rank or 0)
    index = _default_index(requested, local_rank, len(gpus))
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


def _default_index(requested, local_rank, count):
    index = requested if requested is not None else (local_rank or 0) % count
    if not 0 <= index < count:
        raise ValueError(f"qel_tensorflow.init: gpu={index}, but this process sees "
                         f"{count} GPU(s) (0 to {count - 1})")
    return index


def runtime_initialised():
    """Whether TensorFlow has set up its runtime (its devices are fixed)."""
    from tensorflow.python.eager import context  # pylint: disable=import-outside-toplevel
    return context.context()._context_handle is not None  # pylint: disable=protected-access


def _ordinal(device):
    """The number of a physical device ("/physical_device:GPU:3" -> 3)."""
    return int(str(getattr(device, "name", device)).rsplit(":", 1)[-1])


def planned(requested, local_rank):
    """The GPU that settle() would choose now, changing nothing; -1 for
    none.  Checks init's gpu= against the GPUs there are."""
    gpus = tf.config.list_physical_devices("GPU")
    if not gpus:
        return -1
    if requested is not None:
        _default_index(requested, local_rank, len(gpus))
    visible = tf.config.get_visible_devices("GPU")
    if not visible:
        return -1
    if runtime_initialised() or len(visible) < len(gpus):
        return _ordinal(visible[0])
    return _ordinal(gpus[_default_index(requested, local_rank, len(gpus))])


def settle(requested, local_rank):
    """Settle the GPU (see the top of this module); return its number, -1
    for none."""
    gpus = tf.config.list_physical_devices("GPU")
    if gpus and not runtime_initialised() and tf.config.get_visible_devices("GPU") == gpus:
        return _ordinal(gpus[bind_gpu(requested, local_rank)])
    return planned(requested, local_rank)


class Watch:
    """Settles the GPU right before TensorFlow sets up its runtime, and
    hands it to `plan` (the op library's qel_tf_plan_device); `planned` is
    the GPU planned when the watch began.  Wraps the two
    places where TensorFlow does that (the eager context's set-up and a
    tf.compat.v1 session's), once: the first call restores both."""

    def __init__(self, requested, local_rank, plan):
        from tensorflow.python.client import session  # pylint: disable=import-outside-toplevel
        from tensorflow.python.eager import context  # pylint: disable=import-outside-toplevel
        self._args = (requested, local_rank)
        self._plan = plan
        self._lock = threading.Lock()
        self._done = False
        self._originals = [(owner, name, getattr(owner, name)) for owner, name in
                           ((context.Context, "ensure_initialized"), (session.BaseSession, "__init__"))]
        self.planned = planned(requested, local_rank)
        plan(self.planned)
        if runtime_initialised():
            self._done = True
            return
        for owner, name, original in self._originals:
            setattr(owner, name, self._wrap(original))

    def _wrap(self, original):
        watch = self

        def wrapper(obj, *args, **kwargs):
            watch.settle()
            return original(obj, *args, **kwargs)

        wrapper.__wrapped__ = original
        return wrapper

    def settle(self):
        with self._lock:
            if self._done:
                return
            self._done = True
            for owner, name, original in self._originals:
                setattr(owner, name, original)
            self._plan(settle(*self._args))


def tensorflow_sees_gpus():
    """Whether TensorFlow finds any GPU (without setting up its runtime)."""
    return bool(tf.config.list_physical_devices("GPU"))


def tensorflow_has_gpu():
    """Whether TensorFlow places this process's work on a GPU (the question
    for float16 kernels, rather than whether the collective library found a
    device)."""
    return bool(tf.config.list_logical_devices("GPU"))
