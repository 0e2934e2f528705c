"""Init across processes.  Usage: init_job.py <case>"""
import os
import sys

import numpy as np

from common import check, done, ops, tf

case = sys.argv[1]
env_rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))
env_size = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))
env_local_rank = int(os.environ.get("OMPI_COMM_WORLD_LOCAL_RANK", "0"))
env_local_size = int(os.environ.get("OMPI_COMM_WORLD_LOCAL_SIZE", "1"))

if case == "twice":
    # Eager, with a vector input: every element of each output is set.
    outs = ops.init(user_gpuid=tf.constant([0, 5, 7]), mode="auto")
    got = [o.numpy() for o in outs]
    want = [env_rank, env_size, env_local_rank, env_local_size, -1]
    for name, o, w in zip(["rank", "size", "local_rank", "local_size", "local_gpuid"], got, want):
        check(o.shape == (3,) and (o == w).all(), f"{name}: {o} != {w}")
    done("vector init")

    # In a graph, with a scalar input: five scalars.
    @tf.function
    def init_scalar():
        return ops.init(user_gpuid=tf.constant(0), mode="auto", pci=True)

    outs = [o.numpy() for o in init_scalar()]
    check(all(np.shape(o) == () for o in outs), f"scalar outputs: {outs}")
    check([int(o) for o in outs] == want, f"scalar values {outs} != {want}")
    done("scalar init")
elif case == "never":
    pass  # loads the library, never runs Init
elif case == "empty_mode":
    ops.init(user_gpuid=tf.constant([0]), mode="")
    check(False, "Init with an empty mode returned")
elif case == "empty_gpuid":
    try:
        ops.init(user_gpuid=tf.zeros([0], tf.int32), mode="auto")
        check(False, "Init with an empty user_gpuid returned")
    except tf.errors.InvalidArgumentError as e:
        check("user_gpuid" in str(e), f"message: {e}")
    done("empty gpuid refused")
    # Nothing was initialised: the op can still run properly afterwards.
    r = ops.init(user_gpuid=tf.constant([0]), mode="auto")[0].numpy()
    check(r[0] == env_rank, "init after refusal")
    done("init after refusal")
elif case == "fails":
    # init_job.py fails <mode> <needle>...: the collective library cannot
    # start; Init fails naming the cause and produces no output.
    try:
        outs = ops.init(user_gpuid=tf.constant([0]), mode=sys.argv[2])
        check(False, f"Init returned {outs}")
    except tf.errors.OpError as e:
        check(all(n in e.message for n in sys.argv[3:]), f"message: {e.message}")
    done("init failure reported")
elif case == "alone":
    # Started alone, whatever launcher variables the environment holds.
    outs = [int(o[0]) for o in ops.init(user_gpuid=tf.constant([0]), mode="auto")]
    check(outs[:4] == [0, 1, 0, 1], f"Init gives {outs}")
    got = ops.all_reduce(tf.ones([2]), name="alone_sum").numpy()
    check((got == 1).all(), f"AllReduce alone gives {got}")
    done("alone as rank 0 of 1")
else:
    check(False, f"unknown case {case}")
