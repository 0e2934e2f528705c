"""The GPU preamble of data-parallel programs after init(), on the stand-in
device, with four stand-in GPUs in TensorFlow's device configuration (a fake
of it that refuses changes once TensorFlow's real runtime is set up, as
TensorFlow does).  Usage: binding_job.py <case>; every rank prints the
device its library bound.

  preamble  the common preamble: memory growth everywhere, then TensorFlow
            sees gpus[local_rank()]
  chosen    the program makes TensorFlow see gpus[3 - local_rank()]
  default   the program configures nothing (the package picks the local rank's)
  late      TensorFlow's runtime is set up before init(), all GPUs visible
  none      TensorFlow sees no GPU (tensorflow-cpu on a GPU machine)
  session   a tf.compat.v1 program: graph mode, the collective run in a
            session, nothing configured
  nccl      init(mode="nccl") where TensorFlow sees no GPU fails, naming why
  joined    the last process joins (join()) before it binds: it binds with
            the others while it waits in its join
  unbound   the last process never binds: the others bind and wait (the
            stall report), the last leaves once that report is out, and
            the others' binding fails (binding_job.py unbound <folder>)
  abort     the same, but the last process stays: QEL_STALL_ABORT_SECONDS
            ends the job
Host collectives leave the binding pending; the job then binds as the first
GPU collective kernel would (qel_tf_bind).
"""
import ctypes
import os
import sys
import threading
import time

from common import check, done, tf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "python"))
import qel_tensorflow as qel  # noqa: E402
from qel_tensorflow._library import native  # noqa: E402

case = sys.argv[1]
real = {name: getattr(tf.config, name) for name in
        ("list_physical_devices", "get_visible_devices", "set_visible_devices")}


class FakeGpus:
    """TensorFlow's device configuration with stand-in GPUs."""

    def __init__(self, count):
        self.gpus = [tf.config.PhysicalDevice(f"/physical_device:GPU:{i}", "GPU") for i in range(count)]
        self.visible = list(self.gpus)
        self.growth = {}
        for space in (tf.config, tf.config.experimental):
            space.list_physical_devices = self.list_physical
            space.get_visible_devices = self.get_visible
            space.set_visible_devices = self.set_visible
        tf.config.experimental.set_memory_growth = self.set_growth

    @staticmethod
    def refuse_after_setup(text):
        from tensorflow.python.eager import context  # pylint: disable=import-outside-toplevel
        if context.context()._context_handle is not None:  # pylint: disable=protected-access
            raise RuntimeError(text)

    def list_physical(self, kind=None):
        return list(self.gpus) if kind == "GPU" else real["list_physical_devices"](kind)

    def get_visible(self, kind=None):
        return list(self.visible) if kind == "GPU" else real["get_visible_devices"](kind)

    def set_visible(self, devices, kind=None):
        if kind != "GPU":
            return real["set_visible_devices"](devices, kind)
        devices = devices if isinstance(devices, list) else [devices]
        if devices != self.visible:
            self.refuse_after_setup("Visible devices cannot be modified after being initialized")
            self.visible = devices
        return None

    def set_growth(self, device, on):
        if self.growth.get(device) != on:
            self.refuse_after_setup("Physical devices cannot be modified after being initialized")
            self.growth[device] = on


fake = FakeGpus(0 if case in ("none", "nccl") else 4)
if case == "late":
    tf.constant(1.0) + 1  # TensorFlow's runtime is set up here, every GPU visible
if case == "session":
    tf.compat.v1.disable_eager_execution()
if case == "nccl":
    try:
        qel.init(mode="nccl")
        check(False, "init in mode nccl without a GPU returned")
    except RuntimeError as e:
        check('mode "nccl" needs a usable CUDA device' in str(e), f"message: {e}")
    done(case)
    sys.exit(0)
qel.init()
lr = qel.local_rank()
if case == "preamble":
    gpus = tf.config.experimental.list_physical_devices('GPU')
    for gpu in gpus:
        tf.config.experimental.set_memory_growth(gpu, True)
    if gpus:
        tf.config.experimental.set_visible_devices(gpus[qel.local_rank()], 'GPU')
elif case == "chosen":
    tf.config.set_visible_devices([fake.gpus[3 - lr]], "GPU")
done("configured after init")

lib = native()
check(lib.qel_tf_device() == -2, f"bound before the first collective: {lib.qel_tf_device()}")
n = qel.size()


def on_stderr(text, then):
    """Calls then() once text has gone out on this process's standard error
    (C++ lines too: the descriptor goes through a pipe)."""
    read, write = os.pipe()
    out = os.dup(2)
    os.dup2(write, 2)
    os.close(write)

    def pump():
        seen = b""
        while chunk := os.read(read, 65536):
            os.write(out, chunk)
            if seen is not None:
                seen += chunk
                if text.encode() in seen:
                    seen = None
                    then()
    threading.Thread(target=pump, daemon=True).start()


if case in ("unbound", "abort"):
    reported = os.path.join(sys.argv[2], "reported")
    if qel.rank() < n - 1:
        on_stderr("GPU binding (qel_tf_bind) has waited", lambda: open(reported, "w").close())
        check(lib.qel_tf_bind() == 1, "the binding succeeded without the last process")
        done(case)
        sys.exit(0)  # leaves with the status of the failure
    if case == "abort":
        time.sleep(300)  # until the others end the job
        check(False, "the job was not ended")
    for _ in range(2400):
        if os.path.exists(reported):
            break
        time.sleep(0.05)
    check(os.path.exists(reported), "no stall report of the binding")
    done(case)
    sys.exit(0)  # leaves the job without binding
if case == "joined":
    if qel.rank() == n - 1:
        check(qel.join() == 0, "the last to join")
    else:
        check(lib.qel_tf_bind() == 0, "the binding failed")
        qel.join()
total = qel.allreduce(tf.constant([1.0, 2.0]), op=qel.Sum)
if case == "session":
    with tf.compat.v1.Session() as session:
        total = session.run(total)
else:
    total = total.numpy()
check(total.tolist() == [n, 2.0 * n], "allreduce")
check(case == "joined" or lib.qel_tf_device() == -2, f"a host collective bound device {lib.qel_tf_device()}")
# The binding waits for the other processes without holding up this one's
# other calls: the others' broadcast, which waits for rank 0's, runs on a
# thread of theirs while they bind; rank 0 broadcasts only once bound.
lib.qel_bcast.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
word = (ctypes.c_int32 * 1)(41 if qel.rank() == 0 else 0)
if qel.rank() == 0:
    check(lib.qel_tf_bind() == 0, "the binding failed")
    check(lib.qel_bcast(word, 4, 2, 0) == 0, "bcast")
else:
    waiting = threading.Thread(target=lambda: check(lib.qel_bcast(word, 4, 2, 0) == 0, "bcast"))
    waiting.start()
    time.sleep(0.3)  # (only to let the broadcast start first)
    check(lib.qel_tf_bind() == 0, "the binding failed")
    waiting.join()
check(word[0] == 41, f"bcast gives {word[0]}")
device = lib.qel_tf_device()
print(f"BOUND rank {qel.rank()} device={device} visible={[g.name[-1] for g in fake.visible]} "
      f"growth={sorted(g.name[-1] for g, on in fake.growth.items() if on)}", flush=True)

# The library's memory and its device collectives are on that device (host
# memory and host paths without one).
cudart = ctypes.CDLL("libcudart.so.12")


class Attributes(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("device", ctypes.c_int),
                ("device_pointer", ctypes.c_void_p), ("host_pointer", ctypes.c_void_p)]


lib.qel_malloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
lib.qel_malloc.restype = ctypes.c_size_t
for name in ("qel_memcpy_host_to_device", "qel_memcpy_device_to_host"):
    getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
lib.qel_comm_allreduce.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_void_p, ctypes.c_void_p]
world = ctypes.c_void_p()
check(lib.qel_comm_world(ctypes.byref(world)) == 0, "qel_comm_world")
buf = ctypes.c_void_p()
check(lib.qel_malloc(ctypes.byref(buf), 1, 16) >= 16, "qel_malloc")
where = Attributes()
cudart.cudaPointerGetAttributes(ctypes.byref(where), buf)
check((where.device if where.type == 2 else -1) == device, f"qel_malloc's memory is on {where.device}")
values = (ctypes.c_float * 4)(1, 2, 3, qel.rank())
check(lib.qel_memcpy_host_to_device(buf, values, 16) == 0 and lib.qel_memsync() == 0, "copy in")
check(lib.qel_comm_allreduce(buf, buf, 4, 0, 0, world, None) == 0, "device all-reduce")
check(lib.qel_memcpy_device_to_host(values, buf, 16) == 0 and lib.qel_memsync() == 0, "copy out")
check(list(values) == [n, 2.0 * n, 3.0 * n, n * (n - 1) / 2], f"device all-reduce gives {list(values)}")
lib.qel_free(buf)
nccl_calls = cudart.qel_standin_log_lines()
check((nccl_calls > 0) == (device >= 0) and cudart.qel_standin_mismatches() == 0,
      f"{nccl_calls} NCCL calls, {cudart.qel_standin_mismatches()} device mismatches")
done(case)
