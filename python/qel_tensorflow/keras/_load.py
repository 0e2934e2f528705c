"""load_model: a saved Keras model with its optimizer made distributed;
save_model: a model saved by every process, whose optimizer state may be
sharded."""
from ..compression import Compression
from ..gradients import DistributedOptimizer


def load_model(filepath, custom_optimizers=None, custom_objects=None,
               compression=Compression.none, shard_optimizer_state=False):
    """keras.models.load_model, then the model's optimizer wrapped in
    DistributedOptimizer with its state (slots, iterations) carried over.

    custom_optimizers: optimizer classes the saved model may name, besides
    Keras's own; custom_objects: as for keras.models.load_model; compression:
    the DistributedOptimizer's.  shard_optimizer_state: every process keeps
    its own piece of the loaded state (at this job's number of processes,
    whatever the number that saved it).  A model saved without an optimizer
    (or not compiled) loads as it is."""
    from .._flavour import keras as _keras  # pylint: disable=import-outside-toplevel
    from .._flavour import make_optimizer_state, optimizer_variables  # pylint: disable=import-outside-toplevel
    keras = _keras()
    objects = dict(custom_objects or {})
    for cls in custom_optimizers or ():
        objects.setdefault(cls.__name__, cls)
    model = keras.models.load_model(filepath, custom_objects=objects)
    loaded = getattr(model, "optimizer", None)
    if loaded is None or getattr(loaded, "_qel_distributed", False):
        return model
    distributed = DistributedOptimizer(loaded, compression=compression,
                                       shard_optimizer_state=shard_optimizer_state)
    state = optimizer_variables(loaded)
    if shard_optimizer_state:
        from .._sharded import reshard_from  # pylint: disable=import-outside-toplevel
        reshard_from(loaded, distributed, model.trainable_variables)
    elif state:
        make_optimizer_state(loaded, model.trainable_variables)
        make_optimizer_state(distributed, model.trainable_variables)
        for mine, theirs in zip(optimizer_variables(distributed), optimizer_variables(loaded)):
            mine.assign(theirs)
    model.optimizer = distributed
    # A train step traced with the loaded optimizer would keep using it.
    model.train_function = None
    return model


def save_model(model, filepath, *args, **kwargs):
    """Saves model, called by every process: a sharded optimizer's state is
    gathered, and rank 0 writes an ordinary Keras file with the whole state
    (model.save's arguments), loadable by plain Keras and by load_model."""
    from .._sharded import save_model as save  # pylint: disable=import-outside-toplevel
    save(model, filepath, *args, **kwargs)
