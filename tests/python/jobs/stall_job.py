"""A collective that process 1 makes late (after 2.5 s) or never; when late,
then a join that process 1 makes late too."""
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
if qel.rank() == 1:
    time.sleep(2.5)
qel.join()
print("join done", flush=True)
