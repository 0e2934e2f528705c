"""How DistributedOptimizer fits into Keras 3 without changing other models.

Three class-level wrappers, installed once when the first DistributedOptimizer
is made; each does exactly what Keras does unless the model's (or the loss
scale optimizer's) optimizer is distributed:

- Model._resolve_auto_jit_compile: jit_compile="auto" means no XLA, which
  cannot compile the collective ops (rank 0 says so once where "auto" would
  have chosen XLA).  An explicit jit_compile=True is left alone and fails at
  the first step with a clear error.
- Model.fit: a callback, first in the list, joins (qel_tensorflow.join) when
  this process's data for the epoch has run out, so that processes with
  fewer batches than others take part in the others' remaining steps with
  zeros instead of waiting for them; when the processes took different
  numbers of steps, every process then takes the weights and optimizer state
  of the process that joined last.
- LossScaleOptimizer.apply: the gradients are reduced across processes
  before the loss scale optimizer tests them for inf/NaN, so that every
  process skips or applies the same step and keeps the same loss scale.

Model.compile is not touched: keras.models.load_model compiles loaded models
only while compile is Keras's own.
"""
import functools
import sys

_installed = False


def is_distributed(optimizer):
    return getattr(optimizer, "_qel_distributed", False) or \
        getattr(getattr(optimizer, "inner_optimizer", None), "_qel_distributed", False)


def install():
    global _installed
    if _installed:
        return
    _installed = True
    import keras  # pylint: disable=import-outside-toplevel
    _wrap_auto_jit(keras.Model)
    wrap_fit(keras.Model, keras)
    _wrap_loss_scale(keras.optimizers.LossScaleOptimizer)


def _wrap_auto_jit(model_class):
    original = model_class._resolve_auto_jit_compile  # pylint: disable=protected-access
    told = []

    @functools.wraps(original)
    def resolve(self):
        jit = original(self)
        if jit and is_distributed(getattr(self, "optimizer", None)):
            from .basics import rank  # pylint: disable=import-outside-toplevel
            if not told and rank() == 0:
                told.append(True)
                print("qel_tensorflow: jit_compile='auto' becomes False for models with a "
                      "DistributedOptimizer (XLA cannot compile the collective ops)",
                      file=sys.stderr, flush=True)
            return False
        return jit

    model_class._resolve_auto_jit_compile = resolve  # pylint: disable=protected-access


def _distributed_set(optimizer):
    """The process set of a DistributedOptimizer, or of the one a loss scale
    optimizer wraps."""
    while optimizer is not None and not hasattr(optimizer, "_qel_process_set"):
        optimizer = getattr(optimizer, "inner_optimizer", None)
    return getattr(optimizer, "_qel_process_set", None)


def _join_callback_class(keras):
    """The join callback as a subclass of that Keras's callback class."""

    class JoinAtEpochEnd(keras.callbacks.Callback):
        """Joins when this process's data for the epoch has run out; see the
        module's documentation."""

        def on_epoch_begin(self, epoch, logs=None):
            self._steps = 0

        def on_train_batch_end(self, batch, logs=None):
            self._steps = getattr(self, "_steps", 0) + 1

        def on_epoch_end(self, epoch, logs=None):
            # pylint: disable=import-outside-toplevel
            import tensorflow as tf

            from ._flavour import optimizer_variables
            from ._process_sets import resolve
            from .collectives import allgather, broadcast_variables, join
            optimizer = getattr(self.model, "optimizer", None)
            # The processes the optimizer reduces over.
            process_set = _distributed_set(optimizer)
            if resolve(process_set, "DistributedOptimizer").size == 1:
                return
            last = join(process_set=process_set)
            steps = allgather(tf.constant([getattr(self, "_steps", 0)], tf.int64),
                              name="qel.epoch_steps", process_set=process_set).numpy()
            if len(set(steps.tolist())) > 1:
                variables = list(self.model.variables)
                if optimizer is not None:
                    variables += optimizer_variables(optimizer)
                broadcast_variables(variables, root_rank=last, name="qel.epoch_end",
                                    process_set=process_set)

    return JoinAtEpochEnd


def wrap_fit(model_class, keras):
    """model_class.fit (of the Keras module keras) joins at the end of every
    epoch's data when the model's optimizer is distributed."""
    import inspect  # pylint: disable=import-outside-toplevel
    original = model_class.fit
    signature = inspect.signature(original)
    join_class = []

    @functools.wraps(original)
    def fit(self, *args, **kwargs):
        if not is_distributed(getattr(self, "optimizer", None)):
            return original(self, *args, **kwargs)
        bound = signature.bind(self, *args, **kwargs)
        callbacks = bound.arguments.get("callbacks")
        if not join_class:
            join_class.append(_join_callback_class(keras))
        if callbacks is None:
            callbacks = []
        elif not isinstance(callbacks, (list, tuple)):
            callbacks = list(callbacks) if hasattr(callbacks, "__iter__") else [callbacks]
        bound.arguments["callbacks"] = [join_class[0]()] + list(callbacks)
        return original(*bound.args, **bound.kwargs)

    model_class.fit = fit


def _wrap_loss_scale(loss_scale_class):
    original = loss_scale_class.apply

    @functools.wraps(original)
    def apply(self, grads, trainable_variables=None):
        inner = self.inner_optimizer
        if not getattr(inner, "_qel_distributed", False):
            return original(self, grads, trainable_variables)
        if not self.built:
            original_build_vars = list(trainable_variables) if trainable_variables is not None \
                else None
            self.build(original_build_vars)
            self.built = True
        grads = list(grads)
        sources = list(trainable_variables) if trainable_variables is not None else \
            list(self._trainable_variables)  # pylint: disable=protected-access
        # The scaled gradients, reduced: the average of scaled gradients is the
        # scaled average, and every process tests the same values.
        reduced = inner._qel_reduce(grads, sources)  # pylint: disable=protected-access
        with inner._qel_reduced_outside():  # pylint: disable=protected-access
            return original(self, reduced, trainable_variables)

    loss_scale_class.apply = apply
