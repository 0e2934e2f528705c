"""Keras callbacks that keep an elastic state's counters and commit it, as
subclasses of the callback class of the Keras that tf.keras is (imports
Keras: loaded when one of them is first used).

Put them after the callbacks that change the model, in this order:
UpdateEpochStateCallback, UpdateBatchStateCallback, CommitStateCallback."""
from .._flavour import keras as _keras

keras = _keras()


class UpdateBatchStateCallback(keras.callbacks.Callback):
    """state.batch counts the batches of the current epoch done so far and
    goes back to 0 at the end of the epoch.  A fit() that resumes an epoch
    (given the batches after state.batch) counts on from state.batch."""

    def __init__(self, state):
        super().__init__()
        self.state = state
        self._offset = self._resumed = 0

    def on_train_begin(self, logs=None):
        self._resumed = self.state.batch

    def on_epoch_begin(self, epoch, logs=None):
        self._offset, self._resumed = self._resumed, 0

    def on_train_batch_end(self, batch, logs=None):
        self.state.batch = self._offset + batch + 1

    def on_epoch_end(self, epoch, logs=None):
        self.state.batch = 0


class UpdateEpochStateCallback(keras.callbacks.Callback):
    """state.epoch counts the epochs done, at the end of each epoch,
    whether fit() numbers its epochs from initial_epoch=state.epoch or from
    0 (fit(epochs=total - state.epoch))."""

    def __init__(self, state):
        super().__init__()
        self.state = state
        self._offset = None

    def on_train_begin(self, logs=None):
        self._offset = None

    def on_epoch_begin(self, epoch, logs=None):
        if self._offset is None:
            self._offset = self.state.epoch - epoch

    def on_epoch_end(self, epoch, logs=None):
        self.state.epoch = self._offset + epoch + 1


class CommitStateCallback(keras.callbacks.Callback):
    """Commits the state every batches_per_commit batches and at the end of
    every epoch.  The epoch's last batch (when fit() knows the number of
    steps) commits at the end of the epoch, once the other callbacks have
    counted it."""

    def __init__(self, state, batches_per_commit=1):
        super().__init__()
        if int(batches_per_commit) < 1:
            raise ValueError("qel_tensorflow.elastic.CommitStateCallback: batches_per_commit "
                             f"must be 1 or more, not {batches_per_commit}")
        self.state = state
        self.batches_per_commit = int(batches_per_commit)
        self._batches = 0

    def on_epoch_begin(self, epoch, logs=None):
        self._batches = 0

    def on_train_batch_end(self, batch, logs=None):
        self._batches += 1
        last = (self.params or {}).get("steps") == batch + 1
        if self._batches % self.batches_per_commit == 0 and not last:
            self.state.commit()

    def on_epoch_end(self, epoch, logs=None):
        self.state.commit()
