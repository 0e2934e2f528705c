"""AllReduceN check mode finding wrong results.  Usage: check_fail.py <case>
  nan       op "sum", check 0.5; the second step's inputs hold a NaN on the
            last rank, at fused index 5
  mismatch  op "avg"; rank 1 checks with 0.1, the others with 0.9: the
            average differs from the sum by (n - 1) / n, so rank 1 alone
            reports element 7 (elements 0 to 6 are under the 1e-4 floor)"""
import sys

import numpy as np

from common import check, done, ops, tf

case = sys.argv[1]
outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
rank, size = int(outs[0][0]), int(outs[1][0])

if case == "nan":
    for step in range(2):
        x = np.arange(1, 5, dtype=np.float32) * (rank + 1)
        y = np.arange(5, 8, dtype=np.float32) * (rank + 1)
        if step == 1 and rank == size - 1:
            y[1] = np.nan
        ops.all_reduce_n([tf.constant(x), tf.constant(y)], op="sum", check=0.5)
        done(f"step {step}")
elif case == "mismatch":
    x = np.full(10, 2.0 ** -17, dtype=np.float32)
    x[7] = 1.0
    x[8:] = rank + 1
    for step in range(2):
        ops.all_reduce_n([tf.constant(x)], op="avg", check=0.1 if rank == 1 else 0.9)
        done(f"step {step}")
else:
    check(False, f"unknown case {case}")
check(False, "a failed check returned")
