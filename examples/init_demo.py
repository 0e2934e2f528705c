"""Every process runs Init and prints what it got.

    mpirun -np 2 .venv/bin/python examples/init_demo.py
"""
import os

import tensorflow as tf

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "lib",
                   "libqel_MDR_ops.so")
qel = tf.load_op_library(LIB)
rank, size, local_rank, local_size, gpu = (int(t.numpy()[0]) for t in
                                           qel.init(user_gpuid=tf.constant([0]), mode="auto"))
print(f"process {rank} of {size}: local rank {local_rank} of {local_size}, GPU {gpu}", flush=True)
