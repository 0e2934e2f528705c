"""The GPU binding (python/qel_tensorflow/_device.py) against a stand-in for
TensorFlow's device configuration (no GPU here), and the device the library
binds after the programs' GPU preamble, on the stand-in device."""
import re

import pytest
import tensorflow as tf

from conftest import BUILD
from qel_tensorflow import _device


class FakeConfig:
    def __init__(self, monkeypatch, gpus, initialised=False, visible=None):
        self.gpus = [f"GPU:{i}" for i in range(gpus)]
        self.visible = list(self.gpus) if visible is None else [self.gpus[i] for i in visible]
        self.growth = []
        self.initialised = initialised
        monkeypatch.setattr(_device, "runtime_initialised", lambda: self.initialised)
        monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind: list(self.gpus))
        monkeypatch.setattr(tf.config, "get_visible_devices", lambda kind: list(self.visible))
        monkeypatch.setattr(tf.config, "set_visible_devices", self.set_visible)
        monkeypatch.setattr(tf.config.experimental, "set_memory_growth", self.set_growth)

    def set_visible(self, devices, kind):
        if self.initialised:
            raise RuntimeError("Visible devices cannot be modified after being initialized")
        self.visible = list(devices)

    def set_growth(self, device, on):
        self.growth.append((device, on))


@pytest.mark.parametrize("gpus,requested,local_rank,index", [
    (4, None, 3, 3),      # every process sees the node's GPUs
    (1, None, 3, 0),      # one GPU per process (CUDA_VISIBLE_DEVICES)
    (2, None, 3, 1),      # more processes than GPUs: shared round-robin
    (2, 1, 0, 1),         # the caller's choice
    (4, None, None, 0),   # started alone
])
def test_binds_tensorflow_to_the_chosen_gpu(monkeypatch, gpus, requested, local_rank, index):
    config = FakeConfig(monkeypatch, gpus)
    assert _device.bind_gpu(requested, local_rank) == index
    assert config.visible == [f"GPU:{index}"]
    assert config.growth == [(f"GPU:{index}", True)]


def test_without_gpu_nothing_changes(monkeypatch):
    config = FakeConfig(monkeypatch, 0)
    assert _device.bind_gpu(None, 2) == 2 and _device.bind_gpu(1, 2) == 1
    assert config.growth == []


def test_gpu_out_of_range_is_refused(monkeypatch):
    FakeConfig(monkeypatch, 2)
    with pytest.raises(ValueError, match="gpu=5, but this process sees 2 GPU"):
        _device.bind_gpu(5, 0)


def test_too_late_unless_already_bound(monkeypatch):
    config = FakeConfig(monkeypatch, 2, initialised=True)
    with pytest.raises(RuntimeError, match=r"call qel_tensorflow.init\(\) before any TensorFlow"):
        _device.bind_gpu(None, 1)
    config.visible = ["GPU:1"]
    assert _device.bind_gpu(None, 1) == 1


@pytest.mark.parametrize("gpus,visible,initialised,local_rank,device,after", [
    (4, None, False, 3, 3, [3]),       # nothing configured: the local rank's
    (4, [1], False, 3, 1, [1]),        # the program's choice
    (4, [2, 0], False, 1, 2, [2, 0]),  # TensorFlow uses the first visible one
    (4, None, True, 3, 0, [0, 1, 2, 3]),  # set up already: TensorFlow's GPU 0
    (4, [], False, 1, -1, []),         # the program hid every GPU
    (0, None, False, 1, -1, []),       # tensorflow-cpu
])
def test_settles_the_gpu_tensorflow_uses(monkeypatch, gpus, visible, initialised, local_rank, device,
                                         after):
    config = FakeConfig(monkeypatch, gpus, initialised, visible)
    assert _device.planned(None, local_rank) == device
    assert _device.settle(None, local_rank) == device
    assert config.visible == [f"GPU:{i}" for i in after]
    # Memory growth only where the package chose the GPU itself.
    assert config.growth == ([(f"GPU:{device}", True)] if visible is None and not initialised and gpus
                             else [])


STANDIN = {"LD_LIBRARY_PATH": str(BUILD / "tests" / "standin")}
GPU_BUILD = "QEL_HAVE_CUDA_BUILD:INTERNAL=ON" in (BUILD / "CMakeCache.txt").read_text()


@pytest.mark.skipif(not GPU_BUILD, reason="CPU-only build: no device to bind")
@pytest.mark.parametrize("case,device,visible,growth", [
    # The common preamble after init(): memory growth on every GPU, then
    # TensorFlow sees gpus[local_rank()].
    ("preamble", "{r}", "['{r}']", "['0', '1', '2', '3']"),
    ("chosen", "{o}", "['{o}']", "[]"),         # set_visible_devices after init() is honoured
    ("default", "{r}", "['{r}']", "['{r}']"),   # nothing configured: the local rank's
    ("late", "0", "['0', '1', '2', '3']", "[]"),  # TensorFlow set up before init(): its GPU 0
    ("none", "-1", "[]", "[]"),                 # TensorFlow sees no GPU: host paths only
    ("session", "{r}", "['{r}']", "['{r}']"),   # settled when the tf.compat.v1 session starts
    ("joined", "{r}", "['{r}']", "['{r}']"),    # the last process binds while it waits in join()
])
def test_library_binds_the_gpu_tensorflow_uses(job, case, device, visible, growth):
    j = job(2, "binding_job.py", case, env=STANDIN)
    assert j.returncode == 0, j
    assert j.count("OK rank") == 4, j
    for r in range(2):
        want = f"BOUND rank {r} device={device} visible={visible} growth={growth}".format(r=r, o=3 - r)
        assert want in j.stdout, (want, j)


def test_nccl_mode_without_a_gpu_fails_init(job):
    j = job(2, "binding_job.py", "nccl")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2, j


# A process that never binds: the others report it after QEL_STALL_SECONDS
# (the lowest of them, naming who has not come), then fail with the line of
# a departed peer once it leaves, or end the job at QEL_STALL_ABORT_SECONDS.
STALL = (r"\[MPI:0 *\] qel: GPU binding \(qel_tf_bind\) has waited [\d.]+ s: entered by process 0, "
         r"not by process 1; every process binds its GPU when it builds its first GPU collective, so every "
         r"process must build one before any waits for it")


@pytest.mark.skipif(not GPU_BUILD, reason="CPU-only build: no device to bind")
@pytest.mark.parametrize("case,env,line", [
    ("unbound", {"QEL_STALL_SECONDS": "1"},
     r"QEL Tensorflow failure \S+ GPU binding \(qel_tf_bind\) process 1 has left the job; "
     r"GPU binding \(qel_tf_bind\) cannot complete without it"),
    ("abort", {"QEL_STALL_SECONDS": "1", "QEL_STALL_ABORT_SECONDS": "3"},
     r"QEL Tensorflow failure \S+ controller GPU binding \(qel_tf_bind\) has waited [\d.]+ s: entered by process 0, "
     r"not by process 1; .* \(QEL_STALL_ABORT_SECONDS ends the job\)"),
])
def test_a_process_that_never_binds_is_reported(job, tmp_path, case, env, line):
    j = job(2, "binding_job.py", case, str(tmp_path), env={**STANDIN, **env}, timeout=180)
    assert j.returncode != 0, j
    assert re.search(STALL + r" \(QEL_STALL_ABORT_SECONDS=<seconds> ends the job after such a wait\)", j.stderr), j
    assert re.search(line, j.stdout), j
    assert "OK rank 0: " + case in j.stdout, j
    assert ("OK rank 1: unbound" in j.stdout) == (case == "unbound"), j
