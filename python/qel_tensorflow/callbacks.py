"""Keras callbacks for data-parallel training, subclasses of the callback
class of the Keras that tf.keras is (Keras 3, or tf_keras with
TF_USE_LEGACY_KERAS=1).  Imports Keras: the package loads this module only
when one of its names is used."""
import os

import numpy as np
import tensorflow as tf

from ._flavour import keras as _keras
from ._flavour import optimizer_variables
from ._process_sets import resolve
from .basics import rank, require_init, size
from .collectives import Average, allreduce, broadcast_variables

keras = _keras()


def optimizer_built(optimizer):
    """Whether the optimizer has made its state (slots) yet."""
    built = getattr(optimizer, "built", getattr(optimizer, "_built", None))
    if built is None:  # tf_keras's legacy optimizers make their state lazily
        return bool(optimizer_variables(optimizer))
    return bool(built) and bool(optimizer_variables(optimizer))


def learning_rate(optimizer):
    return float(tf.convert_to_tensor(optimizer.learning_rate).numpy())


def momentum_slots(optimizer, variables):
    """The momentum accumulators of a momentum SGD optimizer, in either Keras."""
    slots = getattr(optimizer, "momentums", None)
    if slots:
        return list(slots)
    if hasattr(optimizer, "get_slot") and "momentum" in getattr(optimizer, "get_slot_names", list)():
        return [optimizer.get_slot(v, "momentum") for v in variables]
    return []


class BroadcastGlobalVariablesCallback(keras.callbacks.Callback):
    """Every process takes root_rank's model weights and optimizer state.

    The broadcast happens as soon as the variables exist: at the start of
    training for a model that is already built, else (a model built lazily
    by its first batch) right after the first batch; the optimizer's state
    likewise at the start or after the first batch.  The first batch's
    gradients are averaged, so every process applies the same update.
    process_set: broadcast within that set only (root_rank, a rank of the
    job, in it)."""

    def __init__(self, root_rank=0, device="", local_variables=None, process_set=None):
        del device  # the variables stay where they are
        super().__init__()
        resolve(process_set, "BroadcastGlobalVariablesCallback")
        self.root_rank = root_rank
        self.process_set = process_set
        self.broadcast_done = False
        self._model_done = self._optimizer_done = False
        # Variables that each process keeps its own (a partial model's layers).
        self._local = {id(v) for v in (local_variables or [])}

    def _shared(self, variables):
        return [v for v in variables if id(v) not in self._local]

    def _broadcast(self, final):
        model = self.model
        if not self._model_done and (final or (model.built and model.variables)):
            broadcast_variables(self._shared(model.variables), self.root_rank,
                                process_set=self.process_set)
            self._model_done = True
        optimizer = getattr(model, "optimizer", None)
        built = optimizer is None or optimizer_built(optimizer)
        if not self._optimizer_done and (final or built):
            if optimizer is not None:
                broadcast_variables(self._shared(optimizer_variables(optimizer)), self.root_rank,
                                    process_set=self.process_set)
            self._optimizer_done = True
        self.broadcast_done = self._model_done and self._optimizer_done

    def on_train_begin(self, logs=None):
        self._broadcast(final=False)

    def on_train_batch_end(self, batch, logs=None):
        if not self.broadcast_done:
            self._broadcast(final=True)


class MetricAverageCallback(keras.callbacks.Callback):
    """At the end of every epoch, replaces each number of the epoch's logs
    (metrics, losses, validation results) by its average over all
    processes (of process_set).  Put it before callbacks that read the
    logs."""

    def __init__(self, device="", process_set=None):
        del device
        super().__init__()
        resolve(process_set, "MetricAverageCallback")
        self.process_set = process_set

    def on_epoch_end(self, epoch, logs=None):
        if not logs:
            return
        keys = sorted(k for k, v in logs.items() if np.ndim(v) == 0 and
                      np.issubdtype(np.asarray(v).dtype, np.number))
        if not keys:
            return
        values = allreduce(tf.constant([float(logs[k]) for k in keys], tf.float64), op=Average,
                           process_set=self.process_set)
        for k, v in zip(keys, values.numpy()):
            logs[k] = float(v)


class LearningRateScheduleCallback(keras.callbacks.Callback):
    """Sets the optimizer's learning rate to initial_lr * multiplier(epoch)
    from start_epoch up to (not including) end_epoch.

    multiplier: a number or a function of the epoch.  staircase=True sets
    the rate at the start of each epoch (whole epochs); staircase=False at
    every batch, with the epoch's fraction done after that batch
    (epoch + (batch + 1) / steps_per_epoch).  steps_per_epoch defaults to
    the steps of fit().  momentum_correction scales the momentum of a
    momentum SGD optimizer by new_lr / old_lr at every change, so that the
    momentum carries the new rate.  verbose prints the changes on rank 0."""

    def __init__(self, initial_lr, multiplier, start_epoch=0, end_epoch=None, staircase=True,
                 momentum_correction=True, steps_per_epoch=None, verbose=0):
        super().__init__()
        require_init("LearningRateScheduleCallback")
        self.initial_lr = float(initial_lr)
        self.multiplier = multiplier if callable(multiplier) else (lambda epoch: multiplier)
        self.start_epoch = start_epoch
        self.end_epoch = end_epoch
        self.staircase = staircase
        self.momentum_correction = momentum_correction
        self.steps_per_epoch = steps_per_epoch
        self.verbose = verbose
        self.current_epoch = 0

    def _active(self, epoch):
        return epoch >= self.start_epoch and (self.end_epoch is None or epoch < self.end_epoch)

    def _steps(self):
        steps = self.steps_per_epoch or (self.params or {}).get("steps")
        if not steps:
            raise ValueError(f"qel_tensorflow.{type(self).__name__}: the number of steps per "
                             "epoch is unknown; pass steps_per_epoch=")
        return steps

    def learning_rate_at(self, epoch):
        """The rate for a (fractional) epoch."""
        return self.initial_lr * self.multiplier(epoch)

    def _set(self, lr):
        optimizer = self.model.optimizer
        old = learning_rate(optimizer)
        optimizer.learning_rate = lr
        momentums = momentum_slots(optimizer, self.model.trainable_variables)
        if self.momentum_correction and momentums and old > 0 and lr != old:
            for m in momentums:
                m.assign(m * (lr / old))
        if self.verbose and rank() == 0 and lr != old:
            print(f"Epoch {self.current_epoch + 1}: learning rate {lr:.6g}", flush=True)

    def on_epoch_begin(self, epoch, logs=None):
        self.current_epoch = epoch
        if self.staircase and self._active(epoch):
            self._set(self.learning_rate_at(epoch))

    def on_train_batch_begin(self, batch, logs=None):
        if not self.staircase and self._active(self.current_epoch):
            self._set(self.learning_rate_at(self.current_epoch + (batch + 1) / self._steps()))

    def on_epoch_end(self, epoch, logs=None):
        if logs is not None:
            logs["learning_rate"] = learning_rate(self.model.optimizer)


class LearningRateWarmupCallback(LearningRateScheduleCallback):
    """Gradual warm-up: the learning rate rises linearly from
    initial_lr / size() to initial_lr over the first warmup_epochs epochs,
    step by step, and reaches initial_lr at the last step of the warm-up.
    initial_lr is the rate for the whole job (commonly the one-process rate
    times size())."""

    def __init__(self, initial_lr, warmup_epochs=5, momentum_correction=True,
                 steps_per_epoch=None, verbose=0):
        n = size()

        def multiplier(epoch):
            return (1.0 + epoch * (n - 1) / warmup_epochs) / n

        super().__init__(initial_lr, multiplier, start_epoch=0, end_epoch=warmup_epochs,
                         staircase=False, momentum_correction=momentum_correction,
                         steps_per_epoch=steps_per_epoch, verbose=0)
        self.warmup_epochs = warmup_epochs
        self.warmup_verbose = verbose

    def on_epoch_end(self, epoch, logs=None):
        super().on_epoch_end(epoch, logs)
        if epoch == self.warmup_epochs - 1 and self.warmup_verbose and rank() == 0:
            print(f"Epoch {epoch + 1}: finished gradual learning rate warmup to "
                  f"{self.initial_lr:g}.", flush=True)


class ModelCheckpoint(keras.callbacks.ModelCheckpoint):
    """keras.callbacks.ModelCheckpoint for every process of the job: rank 0's
    logs decide for all (when to save, the best so far, the file name); the
    model is saved through qel_tensorflow.keras.save_model (every process
    takes part, rank 0 writes the file, with the whole state of a sharded
    optimizer); weights alone are written by rank 0."""

    def __init__(self, *args, **kwargs):
        require_init("ModelCheckpoint")
        super().__init__(*args, **kwargs)
        if rank() != 0:
            self.verbose = 0

    def _save_model(self, epoch, batch, logs):
        from .functions import broadcast_object  # pylint: disable=import-outside-toplevel
        from ._sharded import save_model  # pylint: disable=import-outside-toplevel
        logs = {k: v.numpy() if hasattr(v, "numpy") else v for k, v in (logs or {}).items()}
        if rank() == 0:  # the folder exists before the others look for it
            folder = os.path.dirname(self._get_file_path(epoch, batch, logs))
            if folder:
                os.makedirs(folder, exist_ok=True)
        logs = broadcast_object(logs, root_rank=0, name="qel.ModelCheckpoint")
        model = self.model

        def save(filepath, *args, **kwargs):
            save_model(model, filepath, *args, **kwargs)

        def save_weights(filepath, *args, **kwargs):
            if rank() == 0:
                type(model).save_weights(model, filepath, *args, **kwargs)

        object.__setattr__(model, "save", save)
        object.__setattr__(model, "save_weights", save_weights)
        try:
            super()._save_model(epoch, batch, logs)
        finally:
            object.__delattr__(model, "save")
            object.__delattr__(model, "save_weights")
