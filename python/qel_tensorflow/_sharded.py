"""DistributedOptimizer(..., shard_optimizer_state=True): each process keeps
and updates the optimizer state of its own piece of the parameters.

Pieces: the trainable variables are cut into the same buckets as for the
all-reduce (by bytes, then by dtype); each bucket's variables are laid out
flat one after the other, each padded to a multiple of ALIGN elements, as
rows of ALIGN elements, and the rows are split evenly between the processes
in rank order, as reducescatter splits them.  A variable may thus be cut
between two or more processes.

A step: the gradients of a bucket, laid out so, are reduce-scattered, so
that each process receives the averaged gradient of its piece only; the
optimizer (a copy of the wrapped one, built on one flat piece per variable)
updates the piece; the updated pieces are all-gathered back into the
variables.  Element-wise optimizers give bit for bit the weights of the
unsharded optimizer.  clipnorm and global_clipnorm combine the pieces' sums
of squares across processes.
"""
import contextlib
import os
import tempfile
import threading

import tensorflow as tf

from . import _flavour
from ._buckets import bucket_name, buckets, refuse_xla, source_name
from .basics import rank, size
from .collectives import Average, Sum, allgather, allreduce, grouped_reducescatter

# Optimizers whose update of an element depends on that element alone (and on
# scalars: learning rate, step): a piece can be updated on its own.
ELEMENT_WISE = ("SGD", "Adam", "AdamW", "RMSprop", "Adagrad", "Adadelta", "Adamax", "Nadam",
                "Lion", "Ftrl")

_local = threading.local()


def _error(text):
    return f"qel_tensorflow.DistributedOptimizer(shard_optimizer_state=True): {text}"


def check_optimizer(optimizer, op):
    """Refuses what the sharded optimizer does not handle (yet), clearly."""
    name = type(optimizer).__name__
    if name == "LossScaleOptimizer" or hasattr(optimizer, "inner_optimizer"):
        raise NotImplementedError(_error("a LossScaleOptimizer is not supported yet"))
    if _flavour.is_legacy(optimizer) and hasattr(optimizer, "_create_all_weights"):
        raise NotImplementedError(_error(
            f"tf_keras's legacy optimizers ({name}) are not supported: use "
            f"tf_keras.optimizers.{name}"))
    if not any(c.__name__ in ELEMENT_WISE and c.__module__.startswith(("keras", "tf_keras"))
               for c in type(optimizer).__mro__):
        raise NotImplementedError(_error(
            f"{name} does not update its parameters element by element; supported: "
            + ", ".join(ELEMENT_WISE)))
    if op not in (Average, Sum):
        raise NotImplementedError(_error("op must be Average or Sum"))
    if getattr(optimizer, "use_ema", False) or getattr(optimizer, "gradient_accumulation_steps",
                                                       None):
        raise NotImplementedError(_error("use_ema and gradient_accumulation_steps are not "
                                         "supported"))


# Cuts fall on multiples of this many elements from a variable's start, so
# that vectorized kernels treat every element of a piece as they treat it in
# the whole variable (a kernel's scalar tail can round differently), and so
# that TensorFlow cuts rows of ALIGN elements without copying them.
ALIGN = 16


class Plan:
    """Which elements of which variable this process owns.

    A group (a bucket's variables of one dtype) is laid out flat, each
    variable from a multiple of ALIGN elements on (zeros after its end), as
    rows of ALIGN elements; each process owns a share of the rows, in rank
    order.  A group of one variable that needs no zeros travels as it is,
    reducescatter's shares (the first processes one row more); the others,
    copied anyway, get rows of zeros after the shares so that the processes
    with one row more take turns from group to group.

    groups: (variable indices, the rows each process owns, the rows each
    receives) per group; piece[k]: (start, stop) of variable k's flat
    elements that this process owns (maybe empty)."""

    def __init__(self, variables, limit, processes, me):
        counts = [int(tf.TensorShape(v.shape).num_elements()) for v in variables]
        dtypes = [tf.as_dtype(v.dtype) for v in variables]
        sizes = [n * d.size for n, d in zip(counts, dtypes)]
        self.counts, self.groups, self.piece = counts, [], [None] * len(variables)
        for bucket in buckets(sizes, limit):
            for dtype in dict.fromkeys(dtypes[k] for k in bucket):
                members = [k for k in bucket if dtypes[k] == dtype]
                offsets, total = [], 0
                for k in members:
                    offsets.append(total)
                    total += padded(counts[k])
                rows, extra = divmod(total // ALIGN, processes)
                if extra and (len(members) > 1 or counts[members[0]] != total):
                    turn = len(self.groups)
                    owned = [rows + ((q - turn) % processes < extra) for q in range(processes)]
                    received = [rows + 1] * processes
                else:
                    owned = received = [rows + (q < extra) for q in range(processes)]
                self.groups.append((members, owned, received))
                lo = sum(owned[:me]) * ALIGN
                hi = lo + owned[me] * ALIGN
                for k, o in zip(members, offsets):
                    start = min(max(lo - o, 0), counts[k])
                    self.piece[k] = (start, max(min(hi - o, counts[k]), start))

    def length(self, k):
        a, b = self.piece[k]
        return b - a


def padded(count):
    return -(-count // ALIGN) * ALIGN


class Shards:
    """The pieces, the optimizer that updates them, and a step; shared by the
    two Keras flavours (adapter: make_piece, inner_apply)."""

    def __init__(self, outer, inner, variables, settings, make_piece):
        self.outer, self.inner, self.variables = outer, inner, list(variables)
        self.settings = settings
        self.plan = Plan(self.variables, settings["limit"], size(), rank())
        self.pieces = [make_piece(v, self.plan.length(k)) for k, v in enumerate(self.variables)]
        self.slot_of = {}  # id(an inner optimizer variable) -> index of its variable
        recorded = inner.add_variable_from_reference
        where = {id(p): k for k, p in enumerate(self.pieces)}

        def record(*args, **kwargs):
            made = recorded(*args, **kwargs)
            reference = args[0] if args else kwargs.get("reference_variable",
                                                        kwargs.get("model_variable"))
            if id(reference) in where:
                self.slot_of[id(made)] = where[id(reference)]
            return made

        inner.add_variable_from_reference = record
        try:
            inner.build(self.pieces)
        finally:
            del inner.add_variable_from_reference
        self.sums = self.calls = None
        if settings["passes"] > 1:  # local sums of the gradients, not saved
            self.sums = [tf.Variable(tf.zeros(v.shape, v.dtype), trainable=False)
                         for v in self.variables]
            self.calls = tf.Variable(0, dtype=tf.int64, trainable=False)

    def run(self, grads, apply):
        """A step, or with backward_passes_per_step > 1 the gradients added
        up locally and a step on their sum (or mean) every passes-th call."""
        passes = self.settings["passes"]
        if passes == 1:
            return self.step(grads, apply)
        present = [g is not None for g in grads]
        for total, g in zip(self.sums, grads):
            if g is not None:
                total.assign_add(tf.cast(tf.convert_to_tensor(g), total.dtype))
        calls = self.calls.assign_add(1)

        def update():
            summed = [None] * len(grads)
            for k, total in enumerate(self.sums):
                if present[k]:
                    summed[k] = tf.identity(total.value())
                    if self.settings["average_aggregated"]:
                        summed[k] = summed[k] / passes
            self.step(summed, apply)
            with tf.control_dependencies([g for g in summed if g is not None]):
                for k, total in enumerate(self.sums):
                    if present[k]:
                        total.assign(tf.zeros_like(total))

        if tf.executing_eagerly():
            if int(calls) % passes == 0:
                update()
            return None
        tf.cond(tf.equal(calls % passes, 0), update, lambda: None)
        return None

    def step(self, grads, apply):
        """Reduce-scatter grads, update the pieces (apply(piece grads, piece
        variables)), all-gather them into the variables."""
        s, plan = self.settings, self.plan
        present = [g is not None for g in grads]
        piece_grads = [None] * len(grads)
        for members, owned, received in plan.groups:
            labels = [_name(self.variables[k]) for k in members]
            layout = _layout([_dense(grads[k], self.variables[k]) for k in members],
                             [plan.counts[k] for k in members], owned, received)
            packed, context = s["compression"].compress(layout)
            mine = grouped_reducescatter([packed], op=s["op"], name=_bucket(labels, "shard"),
                                         prescale_factor=s["before"],
                                         postscale_factor=s["after"])[0]
            mine = s["compression"].decompress(mine, context)
            if owned != received:
                mine = mine[:owned[rank()]]
            for k, g in zip(members, _unlayout(mine, [plan.length(k) for k in members])):
                piece_grads[k] = g
        piece_grads = self._clip(piece_grads, present)
        for k, p in enumerate(self.pieces):
            a, b = plan.piece[k]
            if present[k] and b > a:
                p.assign(tf.reshape(self.variables[k], [-1])[a:b])
        # Empty pieces too: an optimizer may count the variables it updates.
        update = [k for k in range(len(grads)) if present[k]]
        applied = apply([piece_grads[k] for k in update], [self.pieces[k] for k in update])
        deps = [applied] if applied is not None and not tf.executing_eagerly() else []
        assigns = []
        with tf.control_dependencies(deps):
            for members, _, _ in plan.groups:
                if not any(present[k] for k in members):
                    continue
                labels = [_name(self.variables[k]) for k in members]
                mine = _layout([tf.convert_to_tensor(self.pieces[k]) for k in members],
                               [plan.length(k) for k in members])
                full = allgather(mine, name=_bucket(labels, "gather"))
                for k, values in zip(members, _unlayout(full, [plan.counts[k] for k in members])):
                    if present[k]:
                        assigns.append(self.variables[k].assign(
                            tf.reshape(values, self.variables[k].shape)))
        return None if tf.executing_eagerly() else tf.group(*assigns)

    def _clip(self, piece_grads, present):
        """clipnorm (each variable's norm) and global_clipnorm (all of
        them), the norms' sums of squares combined across processes."""
        clipnorm, global_clipnorm = self.settings["clipnorm"], self.settings["global_clipnorm"]
        if not (clipnorm or global_clipnorm):
            return piece_grads
        squares = tf.stack([tf.reduce_sum(tf.square(tf.cast(g, tf.float32)))
                            if present[k] else tf.zeros([], tf.float32)
                            for k, g in enumerate(piece_grads)])
        squares = allreduce(squares, op=Sum, name="qel.sharded_norms")
        out = list(piece_grads)
        if clipnorm:
            for k, g in enumerate(piece_grads):
                if present[k]:
                    l2 = tf.cast(tf.sqrt(squares[k]), g.dtype)
                    c = tf.cast(clipnorm, g.dtype)
                    out[k] = g * c / tf.maximum(l2, c)
            return out
        norm = tf.sqrt(tf.reduce_sum(squares))
        scale = global_clipnorm * tf.minimum(1.0 / norm, 1.0 / global_clipnorm) + (norm - norm)
        return [g * tf.cast(scale, g.dtype) if present[k] else g for k, g in enumerate(out)]

    def state_pairs(self, full):
        """(full optimizer's variable, this process's variable, index of the
        model variable of an element-wise slot or None), in order."""
        from ._flavour import optimizer_variables  # pylint: disable=import-outside-toplevel
        mine = optimizer_variables(self.inner)
        theirs = optimizer_variables(full) if full is not None else [None] * len(mine)
        if len(mine) != len(theirs):
            raise RuntimeError(_error(f"the optimizer has {len(theirs)} variables for the whole "
                                      f"model and {len(mine)} for the pieces"))
        return [(t, m, self.slot_of.get(id(m))) for t, m in zip(theirs, mine)]


def _layout(tensors, counts, owned=None, received=None):
    """tensors flattened one after the other, each padded with zeros to a
    multiple of ALIGN elements, as rows of ALIGN, and the owned rows of each
    process followed by zeros up to the rows it receives: one copy, none for
    one tensor that needs no zeros."""
    parts = []
    for t, n in zip(tensors, counts):
        parts.append(tf.reshape(t, [-1]))
        if padded(n) != n:
            parts.append(tf.zeros([padded(n) - n], t.dtype))
    flat = parts[0] if len(parts) == 1 else tf.concat(parts, 0)
    if owned != received:
        shares, parts = tf.split(flat, [rows * ALIGN for rows in owned]), []
        for share, rows, room in zip(shares, owned, received):
            parts += [share, tf.zeros([(room - rows) * ALIGN], flat.dtype)]
        flat = tf.concat(parts, 0)
    return tf.reshape(flat, [-1, ALIGN])


def _unlayout(rows, counts):
    """The flat tensors of counts elements that _layout laid out as rows
    (TensorFlow cuts whole rows of ALIGN elements without copying)."""
    cut = tf.split(rows, [padded(n) // ALIGN for n in counts]) if len(counts) > 1 else [rows]
    out = []
    for part, n in zip(cut, counts):
        flat = tf.reshape(part, [-1])
        out.append(flat if padded(n) == n else flat[:n])
    return out


def _dense(grad, variable):
    if grad is None:
        return tf.zeros(variable.shape, variable.dtype)
    return tf.convert_to_tensor(grad)


def _name(variable):
    return source_name(variable)


def _bucket(labels, what):
    return f"{bucket_name(labels)}/{what}"


class _Box:
    """Holds the pieces out of sight of Keras's tracking and saving."""

    def __init__(self, shards):
        self.shards = shards


def settings_of(config, limit, op, compression, predivide, passes=1, average_aggregated=False):
    before, after = 1.0, 1.0
    if predivide != 1.0:
        op, before, after = Sum, 1.0 / predivide, predivide / size()
    return {"limit": limit, "op": op, "compression": compression, "before": before,
            "after": after, "clipnorm": config.get("clipnorm"),
            "global_clipnorm": config.get("global_clipnorm"), "passes": passes,
            "average_aggregated": average_aggregated}


def _inner_config(config):
    inner = dict(config)
    inner["clipnorm"], inner["global_clipnorm"] = None, None
    return inner


def distributed(optimizer, config, passes, op, compression, limit, predivide,
                average_aggregated=False):
    """The sharded DistributedOptimizer for optimizer (either Keras)."""
    check_optimizer(optimizer, op)
    base = type(optimizer)
    settings = settings_of(config, limit, op, compression, predivide, passes, average_aggregated)
    if _flavour.is_legacy(optimizer):
        cls = _legacy_class(base, settings)
    else:
        cls = _keras3_class(base, settings)
    cls.__name__, cls.__qualname__, cls.__module__ = base.__name__, base.__qualname__, \
        base.__module__
    install(_flavour.is_legacy(optimizer))
    return cls.from_config(config)


def _copy_learning_rate(outer, inner):
    lr = getattr(outer, "_learning_rate", None)
    if lr is not None and hasattr(lr, "assign") and hasattr(inner._learning_rate, "assign"):  # pylint: disable=protected-access
        inner._learning_rate.assign(lr)  # pylint: disable=protected-access


def _keras3_class(base, settings):
    from keras.src.optimizers.base_optimizer import BaseOptimizer  # pylint: disable=import-outside-toplevel

    class _Sharded(base):
        _qel_distributed = True
        _qel_sharded = True

        def build(self, variables):
            variables = list(variables)
            with tf.init_scope():
                BaseOptimizer.build(self, variables)
                inner = base.from_config(_inner_config(self.get_config()))
                shards = Shards(self, inner, variables, settings, _keras3_piece)
                for k, v in enumerate(variables):
                    inner._weight_decay_by_var_key[inner._var_key(shards.pieces[k])] = \
                        self._weight_decay_by_var_key[self._var_key(v)]
                self._qel_box = _Box(shards)

        def _qel_reduce(self, grads, sources):
            raise NotImplementedError(_error("a LossScaleOptimizer is not supported yet"))

        def apply(self, grads, trainable_variables=None):
            refuse_xla()
            grads = list(grads)
            variables = list(trainable_variables) if trainable_variables is not None else \
                list(self._trainable_variables)
            if not self.built:
                self.build(variables)
            shards = self._qel_box.shards
            if [id(v) for v in variables] != [id(v) for v in shards.variables]:
                where = {id(v): i for i, v in enumerate(variables)}
                grads = [grads[where[id(v)]] if id(v) in where else None
                         for v in shards.variables]
            inner = shards.inner

            def apply_pieces(piece_grads, pieces):
                _copy_learning_rate(self, inner)
                inner.apply(piece_grads, pieces)

            out = shards.run(grads, apply_pieces)
            self.iterations.assign(inner.iterations)
            return out

        def save_own_variables(self, store):
            if getattr(_local, "weights_only", False):
                return super().save_own_variables(store)
            raise RuntimeError(SAVE_ERROR)

    return _Sharded


def _keras3_piece(variable, length):
    import keras  # pylint: disable=import-outside-toplevel
    return keras.Variable(tf.zeros([length], variable.dtype), dtype=variable.dtype,
                          trainable=False, name=variable.name.split(":")[0].split("/")[-1])


def _legacy_class(base, settings):

    class _Sharded(base):
        _qel_distributed = True
        _qel_sharded = True

        def build(self, var_list):
            if getattr(self, "_built", False):
                return
            var_list = list(var_list)
            with tf.init_scope():
                generic = next(c for c in type(self).__mro__ if c.__name__ == "_BaseOptimizer")
                generic.build(self, [])
                inner = base.from_config(_inner_config(self.get_config()))
                shards = Shards(self, inner, var_list, settings, _legacy_piece)
                excluded = set(getattr(self, "_exclude_from_weight_decay", []) or [])
                if excluded:
                    inner._exclude_from_weight_decay = [
                        inner._var_key(shards.pieces[k]) for k, v in enumerate(var_list)
                        if self._var_key(v) in excluded]
                inner._exclude_from_weight_decay_names = list(
                    getattr(self, "_exclude_from_weight_decay_names", []) or [])
                self._qel_box = _Box(shards)
            self._built = True

        def _qel_reduce(self, grads, sources):
            raise NotImplementedError(_error("a LossScaleOptimizer is not supported yet"))

        def apply_gradients(self, grads_and_vars, name=None, skip_gradients_aggregation=False,
                            **kwargs):
            del name, skip_gradients_aggregation, kwargs
            pairs = list(grads_and_vars)
            variables = [v for _, v in pairs]
            if not getattr(self, "_built", False):
                self.build(variables)
            shards = self._qel_box.shards
            where = {id(v): i for i, v in enumerate(variables)}
            grads = [pairs[where[id(v)]][0] if id(v) in where else None
                     for v in shards.variables]
            inner = shards.inner

            def apply_pieces(piece_grads, pieces):
                _copy_learning_rate(self, inner)
                return inner.apply_gradients(zip(piece_grads, pieces))

            out = shards.run(grads, apply_pieces)
            self.iterations.assign(inner.iterations)
            return out

    return _Sharded


def _legacy_piece(variable, length):
    return tf.Variable(tf.zeros([length], variable.dtype), trainable=False,
                       name=variable.name.split(":")[0].split("/")[-1])


def is_sharded(optimizer):
    return getattr(optimizer, "_qel_sharded", False)


SAVE_ERROR = ("qel_tensorflow: this model's optimizer state is sharded across the processes "
              "(DistributedOptimizer(..., shard_optimizer_state=True)); one process alone cannot "
              "save it. Call qel_tensorflow.keras.save_model(model, path) on every process: rank "
              "0 writes the file with the whole optimizer state")

_installed = set()


def install(legacy):
    """Model.save refuses a sharded optimizer (before writing anything);
    save_weights writes the weights without the optimizer's pieces."""
    if legacy:
        import tf_keras as keras  # pylint: disable=import-outside-toplevel
    else:
        import keras  # pylint: disable=import-outside-toplevel
    if keras.__name__ in _installed:
        return
    _installed.add(keras.__name__)
    import functools  # pylint: disable=import-outside-toplevel
    model_class = keras.Model
    save, save_weights = model_class.save, model_class.save_weights

    @functools.wraps(save)
    def guarded_save(self, *args, **kwargs):
        if is_sharded(getattr(self, "optimizer", None)):
            raise RuntimeError(SAVE_ERROR)
        return save(self, *args, **kwargs)

    @functools.wraps(save_weights)
    def weights_only(self, *args, **kwargs):
        with _weights_only():
            return save_weights(self, *args, **kwargs)

    model_class.save, model_class.save_weights = guarded_save, weights_only


@contextlib.contextmanager
def _weights_only():
    before = getattr(_local, "weights_only", False)
    _local.weights_only = True
    try:
        yield
    finally:
        _local.weights_only = before


def save_model(model, filepath, *args, **kwargs):
    """Saves model (every process calls it): the optimizer's pieces are
    gathered, and rank 0 writes an ordinary Keras file with the whole
    optimizer state (through a temporary file beside filepath, renamed when
    complete).  Raises on every process if rank 0 failed to write."""
    from .functions import broadcast_object  # pylint: disable=import-outside-toplevel
    optimizer = getattr(model, "optimizer", None)
    failure = None
    if not is_sharded(optimizer):
        if rank() == 0:
            failure = _write(model, filepath, args, kwargs)
    else:
        shards = optimizer._qel_box.shards  # pylint: disable=protected-access
        full = None
        if rank() == 0:
            base = type(optimizer).__mro__[1]
            full = base.from_config(optimizer.get_config())
            _build(full, shards.variables)
        for i, (theirs, mine, k) in enumerate(shards.state_pairs(full)):
            if k is None:
                value = tf.convert_to_tensor(mine)
            else:
                value = allgather(tf.reshape(tf.convert_to_tensor(mine), [-1]),
                                  name=f"qel.save_model/{i}")
            if theirs is not None:
                theirs.assign(tf.reshape(value, theirs.shape))
        if rank() == 0:
            model.optimizer = full
            try:
                failure = _write(model, filepath, args, kwargs)
            finally:
                model.optimizer = optimizer
    failure = broadcast_object(failure, root_rank=0, name="qel.save_model")
    if failure:
        raise RuntimeError(f"qel_tensorflow.keras.save_model: rank 0 could not write "
                           f"{filepath}: {failure}")


def _write(model, filepath, args, kwargs):
    path = os.fspath(filepath)
    folder, name = os.path.split(os.path.abspath(path))
    stem, ext = os.path.splitext(name)
    if name.endswith(".weights.h5"):
        ext = ".weights.h5"
    fd, temporary = tempfile.mkstemp(prefix=f".{stem}.", suffix=ext, dir=folder)
    os.close(fd)
    try:
        type(model).save(model, temporary, *args, **kwargs)  # not a callback's stand-in
        os.replace(temporary, path)
        return None
    except Exception as error:  # pylint: disable=broad-except
        if os.path.exists(temporary):
            os.remove(temporary)
        return f"{type(error).__name__}: {error}"


def _build(optimizer, variables):
    """Builds an optimizer's state now (either Keras), if it has none yet."""
    if hasattr(optimizer, "_create_all_weights"):
        optimizer._create_all_weights(variables)  # pylint: disable=protected-access
    elif not (getattr(optimizer, "built", False) or getattr(optimizer, "_built", False)):
        optimizer.build(variables)


def reshard_from(loaded, distributed, variables):
    """Fills distributed's pieces (built on variables) from loaded, an
    optimizer with the whole state."""
    _build(loaded, variables)
    _build(distributed, variables)
    shards = distributed._qel_box.shards  # pylint: disable=protected-access
    for theirs, mine, k in shards.state_pairs(loaded):
        if k is None:
            mine.assign(tf.reshape(tf.convert_to_tensor(theirs), mine.shape))
        else:
            a, b = shards.plan.piece[k]
            mine.assign(tf.reshape(tf.convert_to_tensor(theirs), [-1])[a:b])
    distributed.iterations.assign(shards.inner.iterations)
