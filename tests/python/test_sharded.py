"""DistributedOptimizer(shard_optimizer_state=True): the same weights as the
unsharded optimizer, 1/P of the state per process, saving and loading."""
import pytest

from conftest import ROOT, run_job


@pytest.mark.parametrize("np_", [2, 3])
@pytest.mark.parametrize("legacy", [False, True], ids=["keras3", "tf_keras"])
def test_sharded_optimizer(tmp_path, np_, legacy):
    env = {"TF_USE_LEGACY_KERAS": "1"} if legacy else {"TF_USE_LEGACY_KERAS": "0"}
    j = run_job(np_, "sharded_job.py", tmp_path, env=env, timeout=900)
    assert j.returncode == 0, j
    inexact = 3 if legacy else 2
    assert j.count("bit for bit") == np_ * (15 - inexact), j
    assert j.count("within 1e-5") == np_ * inexact, j
    assert j.count("trains on identically") == np_, j
    assert j.count("plain load") == 1, j


def test_readme_example(tmp_path):
    """The README's example as written, at 2 processes."""
    from test_readme import block  # pylint: disable=import-outside-toplevel
    (tmp_path / "sharded.py").write_text(block("Sharded optimizer state", "python"))
    j = run_job(2, str(tmp_path / "sharded.py"), cwd=tmp_path,
                env={"PYTHONPATH": str(ROOT / "python")})
    assert j.returncode == 0, j
    for r in range(2):
        assert f"rank {r}: iterations 16" in j.stdout, j
    assert (tmp_path / "sharded.keras").exists()
