"""Compression of tensors on the wire of a gradient reduction."""
import tensorflow as tf


class NoneCompressor:
    """Tensors travel as they are."""

    @staticmethod
    def compress(tensor):
        return tensor, None

    @staticmethod
    def decompress(tensor, ctx):
        del ctx
        return tensor


class FP16Compressor:
    """Floating tensors travel as float16 and come back in their own type."""

    @staticmethod
    def compress(tensor):
        dtype = tensor.dtype
        if dtype.is_floating and dtype != tf.float16:
            return tf.cast(tensor, tf.float16), dtype
        return tensor, None

    @staticmethod
    def decompress(tensor, ctx):
        return tensor if ctx is None else tf.cast(tensor, ctx)


class Compression:
    """Compression.none or Compression.fp16."""
    none = NoneCompressor
    fp16 = FP16Compressor
