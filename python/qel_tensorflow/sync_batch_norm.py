"""SyncBatchNormalization: batch normalization whose batch statistics are
those of all processes' batches together (imports Keras: the package loads
this module only when the name is used)."""
import keras
import tensorflow as tf

from .basics import require_init, size
from .collectives import Sum, allreduce_n


class SyncBatchNormalization(keras.layers.BatchNormalization):
    """keras.layers.BatchNormalization, but in training the mean and the
    variance are taken over the union of every process's batch (whose sizes
    may differ): each step reduces the per-channel count, sum and sum of
    squares with one fused all-reduce.  Gradients flow through it.  Without
    training, or in a job of one process, it is BatchNormalization."""

    def __init__(self, *args, **kwargs):
        require_init("SyncBatchNormalization")
        super().__init__(*args, **kwargs)

    def _moments(self, inputs, mask):
        if mask is not None or size() == 1:
            return super()._moments(inputs, mask)
        axes = self._reduction_axes
        shape = tf.shape(inputs)
        count = tf.cast(tf.reduce_prod(tf.gather(shape, axes)), inputs.dtype)
        total_count, total, squares = allreduce_n(
            [tf.reshape(count, [1]), tf.reduce_sum(inputs, axis=axes),
             tf.reduce_sum(tf.square(inputs), axis=axes)],
            op=Sum, name=f"SyncBatchNormalization/{self.name}")
        mean = total / total_count[0]
        variance = tf.maximum(squares / total_count[0] - tf.square(mean), 0.0)
        return mean, variance
