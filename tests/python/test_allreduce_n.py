"""AllReduceN: groups of tensors reduced with one fused call per kernel, in
an order that all processes agree on, each completed right after its
reduction; kernels that do not match across processes fail their step on
every process, and a kernel that some process never runs ends the job."""
import collections
import json
import re
import time

import pytest

from conftest import BUILD

FAULTS = BUILD / "lib" / "libqel_test_faults.so"


@pytest.fixture(scope="session")
def faults():
    """Environment that preloads the fault-injection library (built with the
    C++ tests)."""
    if not FAULTS.exists():
        pytest.fail(f"{FAULTS} is missing: build the tests first (make test does)")
    return {"LD_PRELOAD": str(FAULTS), "QEL_TEST_FAULTS": str(FAULTS)}


def oks(job):
    """Checks passed, counted in the text: mpirun may join two ranks' lines."""
    return len(re.findall(r"OK rank \d+: ", job.stdout))


def rank_lines(job, r, pattern):
    """The groups of pattern's matches among rank r's log lines, in order."""
    prefix = re.compile(r"\[MPI:%d\s*\] " % r)
    return [m.groups() for l in job.output.splitlines() if prefix.search(l)
            for m in [re.search(pattern, l)] if m]


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_graph_kernels_pair_in_one_order(job, faults, np_):
    j = job(np_, "allreduce_n_graph.py", env=faults)
    assert j.returncode == 0, j
    assert oks(j) == 2 * np_, j

    steps = 5
    sequences = []
    for r in range(np_):
        # Each rank delays a different kernel's inputs; whatever the order in
        # which they become ready, every rank reduces the same sequence, each
        # kernel once per step, and completes each right after its reduction.
        events = rank_lines(j, r, r"\]  name=(\S+) (_op_avg=|done$)")
        reduced = [n for n, e in events if e == "_op_avg="]
        assert events == [x for n in reduced for x in ((n, "_op_avg="), (n, "done"))], (r, events)
        assert collections.Counter(reduced) == {"K0": steps, "K1": steps, "K2": steps,
                                                "K3": steps, "K4": 4}, (r, reduced)
        assert reduced[-4:] == ["K4"] * 4, (r, reduced)
        sequences.append(reduced)
        assert len(rank_lines(j, r, r"(QEL Allreduce background thread started\.)$")) == 1, j
        assert len(rank_lines(j, r, r"(background thread exiting)$")) == 1, j
    assert all(s == sequences[0] for s in sequences), sequences

    # The layout line, whatever dbg says: rank 0 only, at the first invocation
    # and at every change of layout.
    layouts = re.findall(r"\[MPI:(\d+)\s*\]  name=(\S+) _global_buf_size=(\d+) _N=(\d+)$",
                         j.output, re.M)
    assert collections.Counter(layouts) == collections.Counter(
        [("0", "K0", "12", "4"), ("0", "K1", "7", "1"), ("0", "K2", "11", "2"),
         ("0", "K3", "0", "2"), ("0", "K4", "5", "2"), ("0", "K4", "5", "2"),
         ("0", "K4", "2", "2"), ("0", "K4", "10", "2")]), j


@pytest.mark.parametrize("np_", [1, 2, 3])
def test_eager_one_kernel(job, faults, np_):
    j = job(np_, "allreduce_n_eager.py", env=faults)
    assert j.returncode == 0, j
    assert oks(j) == 3 * np_, j
    # Not traced without dbg.
    assert not j.lines(" ComputeAsync"), j


def test_kernel_before_init_ends_process(job):
    j = job(0, "allreduce_n_fail.py", "before_init")
    assert j.returncode != 0, j
    assert "Check failed: qel_tensorflow_context::_QEL_Tensorflow_context.qel_initialized " in j.output, j
    assert not j.lines("FAIL"), j


def test_fused_buffer_that_cannot_be_allocated_ends_the_job(job):
    j = job(2, "allreduce_n_fail.py", "no_buffer", timeout=120)
    assert j.returncode != 0, j
    failure = [l for l in j.stdout.splitlines() if l.startswith("QEL Tensorflow failure ")]
    assert len(failure) == 1, j
    assert re.match(r"QEL Tensorflow failure \S+:allreduce_n\.cc:\d+ all_reduce AllReduceN "
                    r"name=AllReduceN cannot allocate its fused buffer of 134217728 bytes$",
                    failure[0]), failure
    assert not j.lines("FAIL"), j


def test_ordinary_programs(job, tmp_path):
    """Several AllReduceN in one plain tf.function, a function run now and
    then, a retraced function and several eager kernels, with exact values;
    at 2 processes with a timeline of every invocation."""
    for np_ in (2, 3):
        env = {"QEL_TIMELINE": str(tmp_path / "trace.json")} if np_ == 2 else {}
        j = job(np_, "allreduce_n_programs.py", timeout=240, env=env)
        assert j.returncode == 0, j
        assert oks(j) == 2 * np_, j
    # 44 invocations per process, each with its five phases, one row per
    # kernel (10 kernels), named after the kernel.
    for r in range(2):
        events = json.loads((tmp_path / f"trace.{r}.json").read_text() + "]")
        spans = [e for e in events if e["ph"] == "X"]
        assert all(e["pid"] == r and e["dur"] >= 0 for e in spans), spans[:3]
        phases = collections.Counter(e["name"] for e in spans)
        assert phases == {p: 44 for p in ("wait for all processes", "gather", "reduce", "scatter",
                                          "callback")}, phases
        rows = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
        assert len(rows) == 10 and all(n.startswith("AllReduceN") for n in rows.values()), rows


DIFFERS = (r"AllReduceN name=K differs between processes, and no data was moved: process 0 has "
           r"float \[3\], \[5\] op=sum; process 1 has {}; every process must make the same named "
           r"collectives with the same dtype, shapes and arguments")


@pytest.mark.parametrize("case,text", [
    ("order", r"float \[5\], \[3\] op=sum"),
    ("size", r"float \[4\], \[5\] op=sum"),
    ("op", r"float \[3\], \[5\] op=avg"),
    ("n", r"float \[3\] op=sum"),
])
def test_mismatch_fails_the_step_everywhere(job, case, text):
    j = job(2, "allreduce_n_mismatch.py", case, timeout=120)
    assert j.returncode == 0, j
    for r in range(2):
        lines = [l for l in j.stdout.splitlines() if l.startswith(f"MISMATCH rank {r}: ")]
        assert len(lines) == 1 and re.search(DIFFERS.format(text), lines[0]), j
    assert oks(j) == 2, j


FAILURE = r"QEL Tensorflow failure \S+:\S+\.cc:\d+ "


@pytest.mark.parametrize("case,line", [
    ("skip", FAILURE + r"AllReduceN name=K process 1 has left the job; AllReduceN name=K cannot "
             r"complete without it$"),
    ("abort", FAILURE + r"controller AllReduceN name=K has waited 3(\.\d)? s for invocation 1: handed "
              r"over by process 0, not by process 1; every process must make the same named "
              r"collectives \(QEL_STALL_ABORT_SECONDS ends the job\)$"),
])
def test_a_missing_collective_ends_the_job(job, case, line):
    start = time.monotonic()
    env = {"QEL_STALL_ABORT_SECONDS": "3"} if case == "abort" else {}
    j = job(2, "allreduce_n_mismatch.py", case, env=env, timeout=120)
    assert j.returncode != 0, j
    failures = [l for l in j.stdout.splitlines() if l.startswith("QEL Tensorflow failure ")]
    assert len(failures) == 1 and re.match(line, failures[0]), j
    # No step returned a wrong result.
    assert not j.lines("FAIL"), j
    assert time.monotonic() - start < 90, j


def test_stall_report_names_the_missing_process(job):
    j = job(2, "allreduce_n_mismatch.py", "stall", env={"QEL_STALL_SECONDS": "2"}, timeout=120)
    assert j.returncode == 0, j
    warnings = rank_lines(j, 0, r"qel: (AllReduceN name=K has waited (\d+(\.\d)?) s for "
                                r"invocation 1: handed over by process 0, not by process 1; every "
                                r"process must make the same named collectives)")
    # Every 2 s while rank 1 sleeps 5 s: at 2 and 4 s.
    assert [round(float(w[1])) for w in warnings] == [2, 4], j
    assert not rank_lines(j, 1, r"(has waited)"), j


def test_two_runs_of_one_kernel_at_once(job):
    # One run is refused with the named error, the other reduces; none hangs.
    j = job(2, "allreduce_n_concurrent.py", timeout=600)
    assert j.returncode == 0, j
    assert oks(j) == 2, j
