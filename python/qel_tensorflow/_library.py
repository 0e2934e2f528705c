"""Finding and loading the op library."""
import os

import tensorflow as tf

LIBRARY_NAME = "libqel_MDR_ops.so"

_ops = None


def library_path():
    """Path of the op library: beside this package when installed, else the
    build tree of the source checkout."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(here, LIBRARY_NAME),
                  os.path.join(here, "..", "..", "build", "lib", LIBRARY_NAME)]
    for path in candidates:
        if os.path.exists(path):
            return os.path.abspath(path)
    raise ImportError(
        f"qel_tensorflow: {LIBRARY_NAME} not found (looked in {', '.join(candidates)}); "
        "build the project with 'make setup' or install it with "
        "'pip install --no-build-isolation .'")


def ops():
    """The loaded op library (snake_case wrappers of the six ops)."""
    global _ops
    if _ops is None:
        _ops = tf.load_op_library(library_path())
        from . import _grads  # pylint: disable=import-outside-toplevel
        _grads.register()
    return _ops
