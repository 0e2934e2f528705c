"""Which Keras a program uses: Keras 3 (`keras`, and `tf.keras` by default) or
legacy Keras 2 (`tf_keras`, which `tf.keras` is with TF_USE_LEGACY_KERAS=1)."""
import os


def legacy_requested():
    """TF_USE_LEGACY_KERAS is set: tf.keras is tf_keras."""
    return os.environ.get("TF_USE_LEGACY_KERAS", "").strip().lower() in ("1", "true", "yes")


def keras():
    """The Keras that tf.keras is (imports it)."""
    if legacy_requested():
        import tf_keras  # pylint: disable=import-outside-toplevel
        return tf_keras
    import keras as keras3  # pylint: disable=import-outside-toplevel
    return keras3


def is_legacy(obj):
    """obj (an optimizer, model or layer, or its class) comes from tf_keras."""
    cls = obj if isinstance(obj, type) else type(obj)
    return any(c.__module__.startswith("tf_keras") for c in cls.__mro__)


def optimizer_variables(optimizer):
    """An optimizer's variables in either Keras (a property in Keras 3, a
    method in tf_keras)."""
    variables = optimizer.variables
    return list(variables() if callable(variables) else variables)


def make_optimizer_state(optimizer, variables):
    """Makes an optimizer's state (slots) for variables now, if it has not
    yet, in either Keras (so that its variables are all there, e.g. before a
    first commit or broadcast)."""
    if hasattr(optimizer, "_create_all_weights"):  # tf_keras's legacy optimizers
        optimizer._create_all_weights(variables)  # pylint: disable=protected-access
    elif not getattr(optimizer, "built", getattr(optimizer, "_built", False)) and hasattr(optimizer, "build"):
        optimizer.build(variables)
