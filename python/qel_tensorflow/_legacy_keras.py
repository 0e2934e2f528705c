"""DistributedOptimizer and its hooks for legacy Keras (tf_keras: its
optimizers, tf_keras.optimizers.legacy.*, its LossScaleOptimizer and Model).

The same behaviour as with Keras 3 (see _keras_hooks): gradients reduced in
apply_gradients (so minimize and model.fit reduce them too), before a wrapping
loss scale optimizer's finite check, and a join at the end of every epoch's
data in fit."""
import contextlib
import functools

import tensorflow as tf

_installed = False


def distributed_class(base, reduce, passes, average_aggregated_gradients):
    """A subclass of a tf_keras optimizer class that reduces the gradients
    across processes before applying them."""

    class _Distributed(base):
        _qel_distributed = True

        def _qel_reduce(self, grads, sources):
            return reduce(grads, sources)

        @contextlib.contextmanager
        def _qel_reduced_outside(self):
            self._qel_outside = True
            try:
                yield
            finally:
                self._qel_outside = False

        def _qel_make_state(self, variables):
            """The optimizer's own state, before any conditional update."""
            if hasattr(self, "_create_all_weights"):  # legacy OptimizerV2
                self._create_all_weights(variables)
            elif hasattr(self, "build") and not getattr(self, "_built", False):
                self.build(variables)

        def apply_gradients(self, grads_and_vars, *args, **kwargs):
            pairs = list(grads_and_vars)
            grads, variables = [g for g, _ in pairs], [v for _, v in pairs]
            outside = getattr(self, "_qel_outside", False)
            if passes == 1:
                if not outside:
                    grads = reduce(grads, variables)
                return super().apply_gradients(zip(grads, variables), *args, **kwargs)
            return self._qel_accumulate(grads, variables, outside, args, kwargs)

        def _qel_accumulate(self, grads, variables, outside, args, kwargs):
            if not hasattr(self, "_qel_accumulated"):
                with tf.init_scope():
                    self._qel_accumulated = [
                        tf.Variable(tf.zeros(v.shape, v.dtype), trainable=False,
                                    name="qel_accumulated") for v in variables]
                    self._qel_calls = tf.Variable(0, dtype=tf.int64, trainable=False,
                                                  name="qel_backward_passes")
            present = [i for i, g in enumerate(grads) if g is not None]
            for i in present:
                self._qel_accumulated[i].assign_add(tf.cast(tf.convert_to_tensor(grads[i]),
                                                            variables[i].dtype))
            calls = self._qel_calls.assign_add(1)
            self._qel_make_state(variables)

            def update():
                total = [None] * len(grads)
                for i in present:
                    total[i] = tf.identity(self._qel_accumulated[i])
                    if average_aggregated_gradients:
                        total[i] = total[i] / passes
                reduced = total if outside else reduce(total, variables)
                applied = super(_Distributed, self).apply_gradients(
                    [(g, v) for g, v in zip(reduced, variables) if g is not None], *args, **kwargs)
                with tf.control_dependencies([applied] if applied is not None else []):
                    return tf.group(*[self._qel_accumulated[i].assign(
                        tf.zeros_like(self._qel_accumulated[i])) for i in present])

            if tf.executing_eagerly():
                if int(calls) % passes == 0:
                    update()
                return None
            return tf.cond(tf.equal(calls % passes, 0), update, tf.no_op)

    # Saved as the optimizer it wraps, so that a saved model loads with or
    # without this package.
    _Distributed.__name__ = base.__name__
    _Distributed.__qualname__ = base.__qualname__
    _Distributed.__module__ = base.__module__
    return _Distributed


def install():
    """The fit and loss scale hooks for tf_keras (once; tf_keras must be
    importable)."""
    global _installed
    if _installed:
        return
    _installed = True
    import tf_keras  # pylint: disable=import-outside-toplevel
    from tf_keras.src.mixed_precision import \
        loss_scale_optimizer as lso  # pylint: disable=import-outside-toplevel

    from . import _keras_hooks  # pylint: disable=import-outside-toplevel
    _keras_hooks.wrap_fit(tf_keras.Model, tf_keras)
    for cls in {lso.LossScaleOptimizer, lso.LossScaleOptimizerV3}:
        _wrap_loss_scale(cls)


def _wrap_loss_scale(cls):
    original = cls.apply_gradients

    @functools.wraps(original)
    def apply_gradients(self, grads_and_vars, *args, **kwargs):
        inner = getattr(self, "inner_optimizer", None)
        if not getattr(inner, "_qel_distributed", False):
            return original(self, grads_and_vars, *args, **kwargs)
        pairs = list(grads_and_vars)
        variables = [v for _, v in pairs]
        reduced = inner._qel_reduce([g for g, _ in pairs], variables)  # pylint: disable=protected-access
        with inner._qel_reduced_outside():  # pylint: disable=protected-access
            return original(self, list(zip(reduced, variables)), *args, **kwargs)

    cls.apply_gradients = apply_gradients
