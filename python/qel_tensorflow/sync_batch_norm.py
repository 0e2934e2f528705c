"""SyncBatchNormalization: batch normalization whose batch statistics are
those of all processes' batches together, for the Keras that tf.keras is
(Keras 3, or tf_keras with TF_USE_LEGACY_KERAS=1).  Imports Keras: the
package loads this module only when the name is used."""
import tensorflow as tf

from ._flavour import keras as _keras
from ._flavour import legacy_requested
from .basics import require_init, size
from .collectives import Sum, allreduce_n


def _global_moments(layer, inputs, axes, keep_dims=False):
    """Mean and variance over every process's batch: the per-channel count,
    sum and sum of squares reduced with one fused all-reduce."""
    count = tf.cast(tf.reduce_prod(tf.gather(tf.shape(inputs), axes)), inputs.dtype)
    total_count, total, squares = allreduce_n(
        [tf.reshape(count, [1]), tf.reduce_sum(inputs, axis=axes, keepdims=keep_dims),
         tf.reduce_sum(tf.square(inputs), axis=axes, keepdims=keep_dims)],
        op=Sum, name=f"SyncBatchNormalization/{layer.name}")
    mean = total / total_count[0]
    return mean, tf.maximum(squares / total_count[0] - tf.square(mean), 0.0)


if legacy_requested():
    class SyncBatchNormalization(_keras().layers.BatchNormalization):
        """tf_keras BatchNormalization whose training statistics are taken
        over the union of every process's batch (sizes may differ); one
        fused all-reduce per step, gradients flow through it."""

        def __init__(self, *args, **kwargs):
            require_init("SyncBatchNormalization")
            super().__init__(*args, **kwargs)

        def _calculate_mean_and_var(self, inputs, reduction_axes, keep_dims, mask=None):
            if mask is not None or size() == 1:
                return super()._calculate_mean_and_var(inputs, reduction_axes, keep_dims, mask=mask)
            return _global_moments(self, inputs, list(reduction_axes), keep_dims)
else:
    class SyncBatchNormalization(_keras().layers.BatchNormalization):
        """keras.layers.BatchNormalization whose training statistics are
        taken over the union of every process's batch (whose sizes may
        differ): each step reduces the per-channel count, sum and sum of
        squares with one fused all-reduce.  Gradients flow through it.
        Without training, or in a job of one process, it is
        BatchNormalization."""

        def __init__(self, *args, **kwargs):
            require_init("SyncBatchNormalization")
            super().__init__(*args, **kwargs)

        def _moments(self, inputs, mask):
            if mask is not None or size() == 1:
                return super()._moments(inputs, mask)
            return _global_moments(self, inputs, self._reduction_axes)
