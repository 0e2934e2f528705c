"""load_model: a saved Keras model with its optimizer made distributed."""
from ..compression import Compression
from ..gradients import DistributedOptimizer


def load_model(filepath, custom_optimizers=None, custom_objects=None,
               compression=Compression.none):
    """keras.models.load_model, then the model's optimizer wrapped in
    DistributedOptimizer with its state (slots, iterations) carried over.

    custom_optimizers: optimizer classes the saved model may name, besides
    Keras's own; custom_objects: as for keras.models.load_model; compression:
    the DistributedOptimizer's.  A model saved without an optimizer (or not
    compiled) loads as it is."""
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
    distributed = DistributedOptimizer(loaded, compression=compression)
    state = optimizer_variables(loaded)
    if state:
        make_optimizer_state(loaded, model.trainable_variables)
        make_optimizer_state(distributed, model.trainable_variables)
        for mine, theirs in zip(optimizer_variables(distributed), optimizer_variables(loaded)):
            mine.assign(theirs)
    model.optimizer = distributed
    # A train step traced with the loaded optimizer would keep using it.
    model.train_function = None
    return model
