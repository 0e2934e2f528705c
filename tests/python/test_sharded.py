"""DistributedOptimizer(shard_optimizer_state=True): the same weights as the
unsharded optimizer, 1/P of the state per process, saving and loading.

Every optimizer of the table runs in both Keras flavours, at 2 processes in
one and at 3 in the other; saving (ModelCheckpoint, save_model, a plain
Keras load) runs in both flavours, and what was saved at one process count
is loaded and trained on at the other."""
import pytest

from conftest import ROOT, run_job

# (flavour, processes, rows of the table, save, then load at)
RUNS = [("keras3", 2, "even", False, None), ("keras3", 3, "odd", True, 2),
        ("tf_keras", 2, "odd", True, 3), ("tf_keras", 3, "even", False, None)]
ROWS = {"even": 8, "odd": 8}
INEXACT = {("keras3", "even"): 1, ("keras3", "odd"): 1,  # clipnorm; global_clipnorm
           ("tf_keras", "even"): 1, ("tf_keras", "odd"): 2}  # and tf_keras's rmsprop


@pytest.mark.parametrize("flavour,np_,rows,save,load_at", RUNS,
                         ids=[f"{f}-{n}" for f, n, _, _, _ in RUNS])
def test_sharded_optimizer(tmp_path, flavour, np_, rows, save, load_at):
    env = {"TF_USE_LEGACY_KERAS": "1" if flavour == "tf_keras" else "0"}
    j = run_job(np_, "sharded_job.py", tmp_path, rows, *(["save"] if save else []), env=env,
                timeout=900)
    assert j.returncode == 0, j
    names = j.stdout.split("cases: ", 1)[1].split("\n", 1)[0].split()
    assert len(names) == ROWS[rows], j
    for name in names:
        assert j.count(f"case {name} ") == np_, (name, j)
    inexact = INEXACT[(flavour, rows)]
    assert j.count("bit for bit") == np_ * (ROWS[rows] - inexact), j
    assert j.count("within 1e-5") == np_ * inexact, j
    if not save:
        return
    assert j.count("ModelCheckpoint, save_model") == np_, j
    assert j.count("plain load") == 2, j
    j = run_job(load_at, "sharded_job.py", tmp_path, "load", env=env, timeout=600)
    assert j.returncode == 0, j
    assert j.count(f"at {load_at} processes trains on identically") == load_at, j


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
