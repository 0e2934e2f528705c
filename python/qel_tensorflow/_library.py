"""Finding and loading the op library."""
import ctypes
import functools
import os

try:
    import tensorflow as tf
except ModuleNotFoundError as error:
    if error.name != "tensorflow":
        raise
    raise ModuleNotFoundError(
        "qel_tensorflow needs TensorFlow 2.21, and none is installed: install one of its wheels, "
        "pip install tensorflow-cpu==2.21.0 (CPU only) or "
        "pip install 'tensorflow[and-cuda]==2.21.0' (NVIDIA GPUs)", name="tensorflow") from None

from . import _naming

LIBRARY_NAME = "libqel_MDR_ops.so"

_ops = None
_native = None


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


def check_tensorflow_version(path):
    """The op library works only with the TensorFlow it was built against,
    whose version the build writes beside it."""
    try:
        with open(os.path.splitext(path)[0] + ".tensorflow", encoding="utf-8") as f:
            built = f.readline().strip()
    except OSError:
        return
    if built and built != tf.__version__:
        raise ImportError(
            f"qel_tensorflow: {path} was built against TensorFlow {built}, and this is "
            f"TensorFlow {tf.__version__}: rebuild it ('make setup' in the source checkout, or "
            "'pip install --no-build-isolation --force-reinstall --no-deps .' from it in this "
            "environment)")


# The wrappers of the ops that pair by a key, and their op types.
_KEYED = {"all_reduce_n": "AllReduceN", "all_reduce": "AllReduce", "all_reduce_async": "AllReduceAsync",
          "bcast": "Bcast", "allgather": "Allgather", "alltoall": "Alltoall",
          "reducescatter": "Reducescatter"}


class _Ops:
    """The op library's wrappers; a collective's key is claimed in the graph
    it is built in (_naming.claim: two of one graph are refused)."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        fn = getattr(self._module, name)
        if name in _KEYED:
            raw, op = fn, _KEYED[name]

            @functools.wraps(raw)
            def fn(*args, **kwargs):
                _naming.claim(kwargs.get("key", ""), op)
                return raw(*args, **kwargs)
        setattr(self, name, fn)
        return fn


def ops():
    """The loaded op library (snake_case wrappers of the ops).  The package's
    ops() (collectives.ops) also registers their gradients."""
    global _ops
    if _ops is None:
        path = library_path()
        check_tensorflow_version(path)
        _ops = _Ops(tf.load_op_library(path))
    return _ops


def native():
    """The op library as a C library (its qel_tf_* entry points, and
    libqel's qel_* functions, which it links): the copy TensorFlow loaded,
    loaded first by TensorFlow, which registers its ops only on its own
    load."""
    global _native
    if _native is None:
        ops()
        lib = ctypes.CDLL(library_path())
        c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
        for name, args, result in (
                ("qel_tf_init", [c_char_p, c_int, ctypes.c_int64, ctypes.POINTER(ctypes.c_int32),
                                 c_char_p, ctypes.c_size_t], c_int),
                ("qel_tf_plan_device", [c_int], None),
                ("qel_tf_bind", [], c_int),
                ("qel_tf_device", [], c_int),
                ("qel_tf_record_failure", [c_int], None),
                ("qel_tf_shutdown", [], None),
                ("qel_tf_process_set_add", [ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                                            ctypes.POINTER(ctypes.c_int32), c_char_p,
                                            ctypes.c_int32], c_int),
                ("qel_tf_process_set_remove", [ctypes.c_int32, c_char_p, ctypes.c_int32], c_int),
                ("qel_tf_process_set_info", [ctypes.c_int32] + [ctypes.POINTER(ctypes.c_int32)] * 4,
                 c_int),
                ("qel_nodes", [ctypes.POINTER(c_int)] * 3, c_int),
                ("qel_status_string", [c_int], c_char_p),
                ("qel_last_error", [], c_char_p)):
            function = getattr(lib, name)
            function.argtypes, function.restype = args, result
        _native = lib
    return _native
