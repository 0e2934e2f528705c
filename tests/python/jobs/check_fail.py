"""AllReduceN check mode finding wrong results.  Usage: check_fail.py <case>
  nan       op "sum", check 0.5; the second step's inputs hold a NaN on the
            last rank, at fused index 5
  mismatch  op "sum", check 0.1; in the first step the fault library
            divides rank 1's result by 3 (run under it), so rank 1 alone
            reports element 7 (elements 0 to 6 are under the 1e-4 floor)"""
import ctypes
import os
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
    faults = ctypes.CDLL(os.environ["QEL_TEST_FAULTS"])
    faults.qel_test_scale_allreduce.argtypes = [ctypes.c_int, ctypes.c_float]
    for step in range(2):
        if step == 0 and rank == 1:
            faults.qel_test_scale_allreduce(1, 1.0 / 3.0)
        ops.all_reduce_n([tf.constant(x)], op="sum", check=0.1)
        done(f"step {step}")
else:
    check(False, f"unknown case {case}")
check(False, "a failed check returned")
