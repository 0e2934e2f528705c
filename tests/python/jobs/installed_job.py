"""The package as pip installed it into a folder on PYTHONPATH, not the
checkout: the modules named on the command line import (rank 0 prints where
from), and an allreduce across the processes.
Usage: installed_job.py <module>..."""
import linebuf  # noqa: F401  (one write per printed line)

import importlib  # noqa: E402
import sys  # noqa: E402

import tensorflow as tf  # noqa: E402

import qel_tensorflow as qel  # noqa: E402

qel.init()
if qel.rank() == 0:
    for name in sys.argv[1:]:
        print(f"module {name} {importlib.import_module(name).__file__}")
total = qel.allreduce(tf.constant([qel.rank() + 1.0, 10.0]), op=qel.Sum, name="installed")
print(f"rank {qel.rank()} of {qel.size()} sum {total.numpy().tolist()} "
      f"library {qel.library_path()}")
qel.shutdown()
