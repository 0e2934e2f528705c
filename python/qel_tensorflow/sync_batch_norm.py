"""SyncBatchNormalization: batch normalization whose batch statistics are
those of all processes' batches together, for the Keras that tf.keras is
(Keras 3, or tf_keras with TF_USE_LEGACY_KERAS=1).  Imports Keras: the
package loads this module only when the name is used."""
import tensorflow as tf

from ._flavour import keras as _keras
from ._flavour import legacy_requested
from ._process_sets import resolve
from .collectives import Sum, allreduce_n


def _take_set(kwargs):
    """process_set, taken out of a layer's arguments (it is not part of the
    layer's config)."""
    process_set = kwargs.pop("process_set", None)
    resolve(process_set, "SyncBatchNormalization")
    return process_set


def _alone(layer):
    """Whether the layer's set is this process alone."""
    return resolve(layer._qel_process_set,  # pylint: disable=protected-access
                   "SyncBatchNormalization").size == 1


def _global_moments(layer, inputs, axes, keep_dims=False):
    """Mean and variance over every process's batch (of the layer's process
    set): the per-channel count, sum and sum of squares reduced with one
    fused all-reduce."""
    count = tf.cast(tf.reduce_prod(tf.gather(tf.shape(inputs), axes)), inputs.dtype)
    total_count, total, squares = allreduce_n(
        [tf.reshape(count, [1]), tf.reduce_sum(inputs, axis=axes, keepdims=keep_dims),
         tf.reduce_sum(tf.square(inputs), axis=axes, keepdims=keep_dims)],
        op=Sum, name=f"SyncBatchNormalization/{layer.name}",
        process_set=layer._qel_process_set)  # pylint: disable=protected-access
    mean = total / total_count[0]
    return mean, tf.maximum(squares / total_count[0] - tf.square(mean), 0.0)


if legacy_requested():
    class SyncBatchNormalization(_keras().layers.BatchNormalization):
        """tf_keras BatchNormalization whose training statistics are taken
        over the union of every process's batch (sizes may differ); one
        fused all-reduce per step, gradients flow through it.  process_set=:
        the statistics of that set's processes."""

        def __init__(self, *args, **kwargs):
            process_set = _take_set(kwargs)
            super().__init__(*args, **kwargs)
            self._qel_process_set = process_set

        def _calculate_mean_and_var(self, inputs, reduction_axes, keep_dims, mask=None):
            if mask is not None or _alone(self):
                return super()._calculate_mean_and_var(inputs, reduction_axes, keep_dims, mask=mask)
            return _global_moments(self, inputs, list(reduction_axes), keep_dims)
else:
    class SyncBatchNormalization(_keras().layers.BatchNormalization):
        """keras.layers.BatchNormalization whose training statistics are
        taken over the union of every process's batch (whose sizes may
        differ): each step reduces the per-channel count, sum and sum of
        squares with one fused all-reduce.  Gradients flow through it.
        process_set=: the statistics of that set's processes.
        Without training, or in a job of one process, it is
        BatchNormalization."""

        def __init__(self, *args, **kwargs):
            process_set = _take_set(kwargs)
            super().__init__(*args, **kwargs)
            self._qel_process_set = process_set

        def _moments(self, inputs, mask):
            if mask is not None or _alone(self):
                return super()._moments(inputs, mask)
            return _global_moments(self, inputs, self._reduction_axes)
