"""A program that fails at once under the elastic launcher:
  kill     rank 1 dies of SIGKILL (nothing imported);
  raise    every process raises an exception (the package imported);
  big N    an elastic state of N bytes (for a commit folder too small)."""
import os
import signal
import sys

import linebuf  # noqa: F401  (one write per printed line)

if sys.argv[1] == "kill":
    if os.environ.get("OMPI_COMM_WORLD_RANK") == "1":
        os.kill(os.getpid(), signal.SIGKILL)
elif sys.argv[1] == "big":
    import tensorflow as tf
    import qel_tensorflow as qel

    qel.init()
    state = qel.elastic.TensorFlowState([tf.Variable(tf.ones([int(sys.argv[2])], tf.uint8))],
                                        batch=0)

    @qel.elastic.run
    def train(state):
        print(f"TRAINING rank {qel.rank()}")

    train(state)
else:
    import qel_tensorflow.elastic  # noqa: F401  (how an exception ends the process)
    raise ValueError("elastic_die: a fault of the program")
