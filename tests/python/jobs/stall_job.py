"""A collective that process 1 makes late (after 2.5 s) or never."""
import sys
import time

from common import tf

import qel_tensorflow as qel  # noqa: E402

qel.init()
mode = sys.argv[1]
if qel.rank() == 1:
    if mode == "never":
        time.sleep(30)
        sys.exit(0)
    time.sleep(2.5)
total = float(qel.allreduce(tf.ones([1]), op=qel.Sum, name="late")[0])
print(f"sum {total}", flush=True)
