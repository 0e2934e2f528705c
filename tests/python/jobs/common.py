"""Shared by the job scripts: load the op library, report checks."""
import os
import sys
import time

import linebuf  # noqa: F401  (one write per printed line)

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "0")
import tensorflow as tf  # noqa: E402

ops = tf.load_op_library(os.environ["QEL_OPS_LIB"])


def rank_env():
    return int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))


def check(cond, what):
    """A failed check prints one FAIL line and ends this rank with status 1."""
    if not cond:
        print(f"FAIL rank {rank_env()}: {what}", flush=True)
        sys.stdout.flush()
        os._exit(1)


def raises(kind, fn, *words):
    """fn() raises kind, with each of words in its message."""
    try:
        fn()
    except kind as e:
        text = str(e)
        check(all(w in text for w in words), f"{kind.__name__} message {text!r} lacks {words}")
        return
    check(False, f"no {kind.__name__} from {fn}")


def late(x, pause, seconds):
    """x, passed through Python, which first sleeps seconds when pause is
    true: the graph is the same on every process, only when x is ready
    differs."""
    def slow(t):
        if pause:
            time.sleep(seconds)
        return t
    y = tf.py_function(slow, [x], x.dtype)
    y.set_shape(x.shape)
    return y


def done(name):
    print(f"OK rank {rank_env()}: {name}", flush=True)
