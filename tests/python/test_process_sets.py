"""Process sets and Adasum in the op library: every collective within a set,
sets that overlap, join within a set, the errors; Adasum against a NumPy
reference of the same recursion; and the same through the package."""
import pytest


def test_collectives_within_process_sets(job):
    j = job(4, "process_sets_ops.py", "sets", timeout=600, env={"QEL_STALL_SECONDS": "1"})
    assert j.returncode == 0, j
    for what in ["collectives on the even and odd ranks", "join within a set", "overlapping sets", "errors",
                 "adasum"]:
        assert j.count(f": {what}\n") == 4, (what, j)
    reports = j.lines("AllReduceN name=late of process set 4 (ranks 1,2,3) has waited")
    assert reports and "handed over by processes 1,2, not by process 3" in reports[0], j


@pytest.mark.parametrize("np_,mode,line", [(2, "adasum", "adasum"), (3, "adasum3", "adasum refused")])
def test_adasum(job, np_, mode, line):
    j = job(np_, "process_sets_ops.py", mode)
    assert j.returncode == 0, j
    assert j.count(f": {line}\n") == np_, j


SECTIONS = {4: ["sets and their numbers", "dynamic sets", "errors", "Adasum", "collectives in sets",
                "overlapping sets", "gradients in sets", "training in sets"],
            2: ["Adasum"]}


@pytest.mark.parametrize("np_", [4, 2])
def test_process_sets_and_adasum_through_the_package(job, np_):
    """Every collective, the tape, the optimizers of both Keras flavours, the
    callbacks and SyncBatchNormalization on sets; dynamic sets; the errors;
    Adasum against a NumPy reference of its recursion (4 processes); Adasum
    alone at 2."""
    j = job(np_, "process_sets_api.py", env={"QEL_STALL_ABORT_SECONDS": "120"}, timeout=600)
    for name in SECTIONS[np_]:
        for r in range(np_):
            assert f"OK rank {r}: {name}\n" in j.stdout, (name, r, j)
    assert j.returncode == 0 and "FAIL" not in j.output, j


def test_readme_example(tmp_path, job):
    """The README's two models on two halves of a 4-process job, as written."""
    from conftest import ROOT  # pylint: disable=import-outside-toplevel
    from test_readme import block  # pylint: disable=import-outside-toplevel
    (tmp_path / "halves.py").write_text(block("Process sets and Adasum", "python"))
    j = job(4, str(tmp_path / "halves.py"), cwd=tmp_path, env={"PYTHONPATH": str(ROOT / "python")})
    assert j.returncode == 0, j
    losses = {}
    for r in range(4):
        line = j.lines(f"rank {r}: model {r // 2}, rank {r % 2} of 2 in its set, loss ")
        assert len(line) == 1, j
        losses.setdefault(r // 2, set()).add(line[0].split("loss ")[1])
    assert all(len(v) == 1 for v in losses.values()), losses  # averaged within each half
