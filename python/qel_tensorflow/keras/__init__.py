"""The package's names for Keras programs: `import qel_tensorflow.keras as qel`
gives the same functions and classes as `import qel_tensorflow as qel`, with
the Keras callbacks under `qel.callbacks`, elastic training under
`qel.elastic`, load_model and save_model."""
from .. import *  # noqa: F401,F403
from .. import __all__ as _names
from . import callbacks, elastic  # noqa: F401
from ._load import load_model, save_model

__all__ = list(_names) + ["callbacks", "elastic", "load_model", "save_model"]
