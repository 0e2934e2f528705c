"""init()'s GPU binding (python/qel_tensorflow/_device.py) against a stand-in
for TensorFlow's device configuration: no GPU here."""
import pytest
import tensorflow as tf

from qel_tensorflow import _device


class FakeConfig:
    def __init__(self, monkeypatch, gpus, initialised=False):
        self.gpus = [f"GPU:{i}" for i in range(gpus)]
        self.visible = list(self.gpus)
        self.growth = []
        self.initialised = initialised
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
