"""AllReduceN failures that end the process.  Usage: allreduce_n_fail.py <case>
  before_init  an AllReduceN kernel built before Init
  no_buffer    the last rank cannot allocate a kernel's fused buffer (check
               mode: on the CPU only check mode gathers into one)"""
import resource
import sys

from common import check, ops, tf

case = sys.argv[1]
if case == "before_init":
    ops.all_reduce_n([tf.constant([1.0])], op="sum")
    check(False, "an AllReduceN kernel was built before Init")
elif case == "no_buffer":
    outs = ops.init(user_gpuid=tf.constant([0]), mode="auto")
    rank, size = int(outs[0][0]), int(outs[1][0])
    x = tf.ones([32 << 20], tf.float32)  # 128 MiB
    if rank == size - 1:
        # Room for small allocations, not for a second copy of x.
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (48 << 20), resource.RLIM_INFINITY))
    ops.all_reduce_n([x], op="sum", check=1.0)
    check(False, "the step returned")
else:
    check(False, f"unknown case {case}")
