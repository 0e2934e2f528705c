"""The benchmark suite in one command: the library against raw MPI and
TensorFlow's own collectives, measured side by side in one run.

    .venv/bin/pip install -r bench/requirements.txt    # matplotlib, once
    .venv/bin/python bench/run.py [--quick]

Runs bench/mpi_bench.cc (built as <build>/bench/qel_mpi_bench), tf_bench.py,
mwms_bench.py, train_bench.py, elastic_bench.py and shard_bench.py; prints a
table and the targets, and writes
bench/results.json and bench/results.png.  --quick takes about ten minutes
on two cores, most of it the training rounds and the sharded optimizer's
(--only=shard: those alone); the full run takes longer.
"""
import argparse
import datetime
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import agreement_model  # noqa: E402
from benchlib import MARK  # noqa: E402

MPIRUN = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
          "--mca", "btl", "self,vader,tcp", "--mca", "btl_vader_single_copy_mechanism", "none"]
KIB, MIB = 1 << 10, 1 << 20

QUICK = dict(sizes=[4 * KIB, 64 * KIB, 1 * MIB, 16 * MIB, 64 * MIB], np3=False,
             mpi=dict(budget=0.5, min_reps=5, max_reps=200),
             tf=dict(budget=0.3, min_reps=5, max_reps=60, warmup=2),
             train=dict(steps=8, warmup=2))
FULL = dict(sizes=[4 * KIB << i for i in range(17)], np3=True,  # 4 KiB .. 256 MiB
            mpi=dict(budget=1.5, min_reps=10, max_reps=500),
            tf=dict(budget=1.0, min_reps=10, max_reps=300, warmup=3),
            train=dict(steps=30, warmup=3))

# Table rows: (op, label, kind); kind decides the bus bandwidth: an
# all-reduce moves size * 2(n-1)/n per process, a broadcast or a copy size.
ROWS = [
    ("mpi_allreduce", "MPI_Allreduce (C++)", "allreduce"),
    ("mpi_allreduce_in_place", "MPI_Allreduce in place", "allreduce"),
    ("memcpy", "memcpy (C++)", "copy"),
    ("qel_allreduce", "qel_allreduce (C++)", "allreduce"),
    ("qel_allreduce_mpi_path", "qel_allreduce, MPI only", "allreduce"),
    ("qel_allreduce_pieces_16", "group of 16 qel_comm_allreduce", "allreduce"),
    ("qel_allreduce_checked", "check + qel_comm_allreduce", "allreduce"),
    ("qel_adasum", "qel_adasum (C++)", "allreduce"),
    ("mpi_allgatherv", "MPI_Allgatherv", "allgather"),
    ("qel_allgatherv", "qel_comm_allgatherv", "allgather"),
    ("mpi_bcast_last_root", "MPI_Bcast, last rank root", "copy"),
    ("qel_bcast_ex_last_root", "qel_comm_bcast, last rank root", "copy"),
    ("mpi_alltoallv", "MPI_Alltoallv", "alltoall"),
    ("qel_alltoallv", "qel_comm_alltoallv", "alltoall"),
    ("mpi_reduce_scatter", "MPI_Reduce_scatter", "reducescatter"),
    ("qel_reducescatter", "qel_comm_reducescatter", "reducescatter"),
    ("allreduce_n_16", "AllReduceN, 16 tensors", "allreduce"),
    ("allreduce_n_1", "AllReduceN, 1 tensor", "allreduce"),
    ("allreduce_n_1_set", "AllReduceN 1, set of 2 of 4", "allreduce"),
    ("allreduce_n_1_adasum", "AllReduceN 1, Adasum", "allreduce"),
    ("allreduce", "AllReduce op", "allreduce"),
    ("allreduce_n_16_bfc", "AllReduceN 16, BFC alloc.", "allreduce"),
    ("allreduce_n_1_bfc", "AllReduceN 1, BFC alloc.", "allreduce"),
    ("allreduce_bfc", "AllReduce op, BFC alloc.", "allreduce"),
    ("bcast", "Bcast op", "copy"),
    ("mwms_allreduce", "MWMS ring all_reduce", "allreduce"),
    ("tf_call_16", "tf.function call only", None),
]
LABEL = {op: label for op, label, _ in ROWS}
REF = "mpi_allreduce_in_place"  # what 'vs MPI' compares with
# ... except for the collectives other than all-reduce: the MPI call that
# does the same (sizes that differ by rank for the v-forms, root the last rank).
TWIN = {"qel_allgatherv": "mpi_allgatherv", "mpi_allgatherv": "mpi_allgatherv",
        "qel_bcast_ex_last_root": "mpi_bcast_last_root", "mpi_bcast_last_root": "mpi_bcast_last_root",
        "qel_alltoallv": "mpi_alltoallv", "mpi_alltoallv": "mpi_alltoallv",
        "qel_reducescatter": "mpi_reduce_scatter", "mpi_reduce_scatter": "mpi_reduce_scatter"}

# Targets' fixed numbers.
NODE_GAIN = 1.5            # qel_allreduce / MPI in place (time ratio), from NODE_GAIN_FROM
NODE_GAIN_FROM = 32 * MIB
NEVER_BELOW = 0.95         # the same ratio at any size
FUSION_AT = 64 * MIB       # AllReduceN-16 no slower than MPI in place here
OP_LIMIT = 1.2             # AllReduce op time / qel_allreduce time at FUSION_AT
VS_MWMS = 2.0              # AllReduceN-16 busbw / MWMS busbw, from 1 MiB
HANDOFF = 0.15e-3          # AllReduceN-16 at 4 KiB beyond the bare tf.function call, seconds
IDLE_CPU = 0.01            # share of a core used by an idle process
WAIT_CPU = 0.05            # share of a core used by a process waiting in a collective for a late peer
WAIT_SECONDS = 2           # how late that peer is

# Training configurations.  They run interleaved and repeated, in rounds
# (A B C D E, A B C D E, ...), so that a busy spell of the machine falls on
# all of them alike; each job reports its median step time and the table and
# targets use the median over the rounds.  (key, label, mode, processes,
# more train_bench arguments); 3 processes only in the full run on 3 cores
# or more (with fewer cores they measure the oversubscription).
TRAIN_CONFIGS = [
    ("plain", "without the library, 1 process", "plain", 1, []),
    ("qel1", "with the library, 1 process", "qel", 1, []),
    ("qel2_one", "with the library, 2 proc., one bucket", "qel", 2, ["--bucket-bytes=0"]),
    ("qel2", "with the library, 2 processes", "qel", 2, []),
    ("mwms2", "MWMS ring, 2 workers", "mwms", 2, []),
    ("qel3", "with the library, 3 processes", "qel", 3, []),
]
TRAIN_ROUNDS = dict(quick=2, full=3)
EFFICIENCY = 0.85          # 2-process throughput / (2 x 1 process without the library)
ONE_PROCESS = 0.95         # 1 process with the library / without it (throughput)
MEMORY_CONSTANT = 32 * MIB  # allowed beyond the gradients' size, per process

# Elastic training (elastic_bench.py): rounds of a job with one SIGKILL.
ELASTIC_ROUNDS = dict(quick=2, full=3)
COMMIT_LIMIT = 3.0         # commit of 100 MiB / memcpy of 100 MiB
RECOVERY_LIMIT = 20.0      # seconds from SIGKILL to training resumed, beyond the start-up

# Sharded optimizer state (shard_bench.py): Adam on 55 M parameters at 1, 2
# and 3 processes, sharded beside unsharded, interleaved, in rounds.
SHARD_NPS = (1, 2, 3)
SHARD_ROUNDS = dict(quick=1, full=3)
SHARD_SAVING = 0.8         # peak RSS saved / ((1 - 1/P) x the unsharded state's bytes)
SHARD_SPEED = 0.95         # unsharded step time / sharded step time


def fmt_size(n):
    for unit, div in (("MiB", MIB), ("KiB", KIB)):
        if n >= div:
            return f"{n / div:g} {unit}"
    return f"{n} B"


def fmt_time(s):
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def busbw(kind, nbytes, seconds, n):
    """Bytes each process moves per second: an all-reduce 2(n-1)/n of the
    size, a gather, all-to-all or reduce-scatter (n-1)/n, a copy or broadcast
    all of it."""
    if kind is None or seconds <= 0:
        return None
    factor = {"allreduce": 2 * (n - 1) / n, "copy": 1.0}.get(kind, (n - 1) / n)
    return nbytes / seconds * factor


class Suite:
    def __init__(self, args):
        self.args = args
        self.cfg = QUICK if args.quick else FULL
        self.records = []
        self.failures = []
        self.mpirun = MPIRUN + shlex.split(args.mpirun_args)
        build = os.path.abspath(args.build)
        self.mpi_bench = os.path.join(build, "bench", "qel_mpi_bench")
        self.agreement_bench = os.path.join(build, "bench", "qel_agreement_bench")
        self.env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                        QEL_OPS_LIB=os.path.join(build, "lib", "libqel_MDR_ops.so"),
                        PYTHONUNBUFFERED="1", TF_CPP_MIN_LOG_LEVEL="1", TF_ENABLE_ONEDNN_OPTS="0",
                        CUDA_VISIBLE_DEVICES="")
        for path in (self.mpi_bench, self.agreement_bench, self.env["QEL_OPS_LIB"]):
            if not os.path.exists(path):
                sys.exit(f"run.py: {path} is missing: build first ('make setup', or "
                         f"'cmake --build {args.build}'), or name the build tree with --build")

    def step(self, title, cmd, timeout, tag=None):
        print(f"== {title}", end="", flush=True)
        t0 = time.monotonic()
        try:
            proc = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)
            rc, out, err = proc.returncode, proc.stdout, proc.stderr
        except subprocess.TimeoutExpired as e:
            rc, out, err = "timeout", (e.stdout or b"").decode(), (e.stderr or b"").decode()
        got = [json.loads(line) for line in out.splitlines() if line.startswith(MARK)]
        self.records += [dict(r, **(tag or {})) for r in got if not r.get("meta")]
        print(f"  {time.monotonic() - t0:.0f} s", flush=True)
        if rc != 0:
            self.failures.append(title)
            print(f"   FAILED ({rc}):\n{err[-3000:]}", flush=True)

    def run(self):
        if self.args.only != "shard":
            self.run_all()
        if not self.args.no_shard:
            self.run_shard()

    def run_shard(self):
        py, limit = sys.executable, 900
        rounds = SHARD_ROUNDS["quick" if self.args.quick else "full"]
        steps = 3 if self.args.quick else 6
        for rnd in range(rounds):
            for n in SHARD_NPS:
                for sharded in (0, 1):
                    self.step(f"sharded optimizer state, round {rnd + 1}/{rounds}: "
                              f"{'sharded' if sharded else 'unsharded'}, {n} processes",
                              self.mpirun + ["-np", str(n), py, os.path.join(HERE, "shard_bench.py"),
                                             f"--sharded={sharded}", f"--steps={steps}"],
                              limit, tag=dict(round=rnd))

    def run_all(self):
        c, py = self.cfg, sys.executable
        sizes = "--sizes=" + ",".join(map(str, c["sizes"]))

        def opts(d):
            return [f"--{k.replace('_', '-')}={v}" for k, v in d.items()]

        limit = 600 if self.args.quick else 3600
        # The controller's agreement alone: 2 and 3 processes here, 6 on 3
        # hosts (network namespaces) where they can be made.
        reps = "--reps=200" if self.args.quick else "--reps=1000"
        for n in (2, 3):
            self.step(f"agreement rounds (C++), {n} processes",
                      self.mpirun + ["-np", str(n), self.agreement_bench, reps], limit, tag=dict(hosts=1))
        hosts = os.path.join(ROOT, "scripts", "hosts.sh")
        if subprocess.run([hosts, "check"], capture_output=True).returncode == 0:
            self.step("agreement rounds (C++), 6 processes on 3 hosts",
                      [hosts, "run", "6", self.agreement_bench, reps], limit, tag=dict(hosts=3))
        else:
            print("== agreement rounds on 3 hosts: skipped (network namespaces cannot be made here)")
        for n in ([2, 3] if c["np3"] else [2]):
            self.step(f"MPI_Allreduce, memcpy, qel_allreduce and the other collectives (C++), {n} processes",
                      self.mpirun + ["-np", str(n), self.mpi_bench, sizes, *opts(c["mpi"])], limit)
        self.step(f"CPU of a process waiting {WAIT_SECONDS} s for a late peer (C++), 2 processes",
                  self.mpirun + ["-np", "2", self.mpi_bench, f"--wait-cpu={WAIT_SECONDS}"], 120)
        standin = os.path.join(os.path.dirname(os.path.dirname(self.mpi_bench)), "tests", "standin")
        if os.path.isdir(standin):  # a GPU build: its device worker on the stand-in device
            self.step(f"CPU and agreement rounds of the device worker, idle and waiting {WAIT_SECONDS} s "
                      "(C++, stand-in device), 2 processes",
                      self.mpirun + ["-np", "2", "-x", f"LD_LIBRARY_PATH={standin}", self.mpi_bench,
                                     f"--device-idle={WAIT_SECONDS}"], 120)
        for n in ([2, 3] if c["np3"] else [2]):
            self.step(f"AllReduceN, AllReduce, Bcast (tf.function), {n} processes",
                      self.mpirun + ["-np", str(n), py, os.path.join(HERE, "tf_bench.py"), sizes, *opts(c["tf"])],
                      limit)
        self.step("AllReduceN on a process set of 2 of 4 processes (tf.function)",
                  self.mpirun + ["-np", "4", py, os.path.join(HERE, "tf_bench.py"), sizes,
                                 "--ops=allreduce_n_1_set", "--idle=0", "--wait=0", *opts(c["tf"])],
                  limit)
        # TensorFlow's CPU allocator maps fresh pages for every tensor above
        # 32 MiB (glibc's mmap threshold); its BFC allocator reuses memory.
        big = [s for s in c["sizes"] if s >= 16 * MIB]
        self.step("AllReduce, AllReduceN with TF_CPU_ALLOCATOR_USE_BFC=true, 2 processes",
                  self.mpirun + ["-np", "2", "-x", "TF_CPU_ALLOCATOR_USE_BFC=true", py,
                                 os.path.join(HERE, "tf_bench.py"), "--sizes=" + ",".join(map(str, big)),
                                 "--ops=allreduce,allreduce_n_1,allreduce_n_16", "--idle=0", "--suffix=_bfc",
                                 *opts(c["tf"])], limit)
        self.step("MultiWorkerMirroredStrategy all_reduce, 2 workers",
                  [py, os.path.join(HERE, "mwms_bench.py"), sizes, *opts(c["tf"]), f"--timeout={limit}"],
                  limit + 60)
        train = [os.path.join(HERE, "train_bench.py"), *opts(c["train"])]
        configs = [t for t in TRAIN_CONFIGS if t[3] < 3 or (c["np3"] and (os.cpu_count() or 1) >= 3)]
        rounds = self.args.train_rounds or TRAIN_ROUNDS["quick" if self.args.quick else "full"]
        for rnd in range(rounds):
            for key, label, mode, n, more in configs:
                if mode == "qel":
                    cmd = self.mpirun + ["-np", str(n), py, *train, "--mode=qel", *more]
                elif mode == "mwms":
                    cmd = [py, *train, "--mode=mwms", f"--workers={n}", f"--timeout={limit}", *more]
                else:
                    cmd = [py, *train, "--mode=plain", *more]
                self.step(f"training, round {rnd + 1}/{rounds}: {label}", cmd, limit + 60,
                          tag=dict(config=key, round=rnd))
        rounds = ELASTIC_ROUNDS["quick" if self.args.quick else "full"]
        self.step(f"elastic: commit of 100 MiB against memcpy; {rounds} rounds of a SIGKILL and "
                  "the restart, 2 processes",
                  [py, os.path.join(HERE, "elastic_bench.py"), f"--rounds={rounds}"], limit + 300)


def find(records, **match):
    for r in records:
        if all(r.get(k) == v for k, v in match.items()):
            return r
    return None


def table(records, sizes):
    """Rows of the collective table, with their ratios."""
    rows = []
    nps = sorted({r["np"] for r in records if r["bench"] in ("mpi", "tf", "mwms")})
    for n in nps:
        for nbytes in sizes:
            refs = {op: find(records, bench="mpi", np=n, op=op, bytes=nbytes) for op in {REF, *TWIN.values()}}
            n16 = find(records, np=n, op="allreduce_n_16", bytes=nbytes)
            mwms = find(records, np=n, op="mwms_allreduce", bytes=nbytes)
            for op, label, kind in ROWS:
                r = find(records, np=n, op=op, bytes=nbytes)
                if r is None:
                    continue
                t = r["median_s"]
                ref = refs[TWIN.get(op, REF)]
                row = dict(np=n, bytes=nbytes, op=op, label=label, latency_s=t, reps=r["reps"],
                           busbw_Bps=busbw(kind, nbytes, t, n),
                           vs_mpi=ref["median_s"] / t if ref else None)
                if op == "allreduce_n_16" and mwms:
                    row["vs_other"] = mwms["median_s"] / t
                if op == "mwms_allreduce" and n16:
                    row["vs_other"] = n16["median_s"] / t
                rows.append(row)
    return rows


def check(name, ratios, met, detail):
    """One target: ratios is a list of (where, value)."""
    return dict(target=name, ratios=[dict(at=w, value=v) for w, v in ratios],
                met=bool(ratios) and all(met(v) for _, v in ratios), detail=detail)


def targets(records, sizes):
    out = []

    def t(op, nbytes, bench=None, n=2):
        r = find(records, np=n, op=op, bytes=nbytes, **({"bench": bench} if bench else {}))
        return r["median_s"] if r else None

    mpi_nps = sorted({r["np"] for r in records if r["bench"] == "mpi"})
    measured = [(n, s, t(REF, s, n=n) / t("qel_allreduce", s, n=n))
                for n in mpi_nps for s in sizes if t("qel_allreduce", s, n=n) and t(REF, s, n=n)]
    gain = [(f"{fmt_size(s)}, {n} proc", v) for n, s, v in measured]
    big = [(f"{fmt_size(s)}, {n} proc", v) for n, s, v in measured if s >= NODE_GAIN_FROM]
    detail = "time(MPI_Allreduce in place) / time(qel_allreduce), one node"
    out.append(check(f"qel_allreduce >= {NODE_GAIN} x MPI_Allreduce in place from {fmt_size(NODE_GAIN_FROM)}",
                     big, lambda v: v >= NODE_GAIN, detail))
    worst = sorted(gain, key=lambda x: x[1])[:3]
    out.append(check(f"qel_allreduce never below {NEVER_BELOW} x MPI_Allreduce in place (the 3 worst sizes)",
                     worst, lambda v: v >= NEVER_BELOW, detail + f"; all {len(gain)} sizes checked"))

    n16, ref = t("allreduce_n_16", FUSION_AT), t(REF, FUSION_AT)
    fusion = [(fmt_size(FUSION_AT), ref / n16)] if n16 and ref else []
    out.append(check(f"AllReduceN (16 tensors) at {fmt_size(FUSION_AT)} no slower than MPI_Allreduce in place",
                     fusion, lambda v: v >= 1.0, "time(MPI_Allreduce in place) / time(AllReduceN 16)"))

    op, qel = t("allreduce", FUSION_AT), t("qel_allreduce", FUSION_AT)
    op_ratio = [(fmt_size(FUSION_AT), op / qel)] if op and qel else []
    detail = "time(AllReduce op) / time(qel_allreduce)"
    bfc = t("allreduce_bfc", FUSION_AT)
    if bfc and qel:
        detail += (f"; with TF_CPU_ALLOCATOR_USE_BFC=true (TensorFlow reuses the output's memory instead of "
                   f"mapping fresh pages): {bfc / qel:.3f}")
    out.append(check(f"AllReduce op <= {OP_LIMIT} x qel_allreduce at {fmt_size(FUSION_AT)}", op_ratio,
                     lambda v: v <= OP_LIMIT, detail))

    ratios = []
    for s in sizes:
        n16, mwms = t("allreduce_n_16", s), t("mwms_allreduce", s)
        if s >= MIB and n16 and mwms:
            ratios.append((fmt_size(s), mwms / n16))
    out.append(check(f"AllReduceN (16 tensors) busbw >= {VS_MWMS} x MWMS busbw from 1 MiB", ratios,
                     lambda v: v >= VS_MWMS, "busbw(AllReduceN 16) / busbw(MWMS ring)"))

    turns = find(records, np=2, op="handoff")
    handoff = [("4 KiB, 2 proc", turns["median_s"] * 1e3)] if turns else []
    detail = ("median(AllReduceN 16) - median(tf.function call with 16 tf.identity), in ms, measured in turn"
              + (f": {turns['allreduce_n_16_s'] * 1e3:.3f} - {turns['call_s'] * 1e3:.3f}; minima "
                 f"{turns['min_s'] * 1e3:.3f}" if turns else ""))
    out.append(check(f"AllReduceN hand-off: 16 tensors of 4 KiB in all <= {HANDOFF * 1e3:g} ms over a bare "
                     "tf.function call", handoff, lambda v: v <= HANDOFF * 1e3, detail))
    idle = find(records, op="idle_cpu")
    out.append(check(f"idle process (AllReduceN kernels built, none running) < {IDLE_CPU:.0%} of a core",
                     [("rank 0", idle["cpu_share"]), ("mean", idle["cpu_share_mean"])] if idle else [],
                     lambda v: v < IDLE_CPU, "process CPU time / wall time while idle"))
    waits = [(r["op"].replace("wait_cpu_", ""), r["cpu_share"]) for r in records if r.get("op", "").startswith("wait_cpu_")]
    out.append(check(f"a process waiting in a collective for a peer {WAIT_SECONDS} s late uses < {WAIT_CPU:.0%} "
                     "of a core", waits, lambda v: v < WAIT_CPU,
                     "CPU time (getrusage) / wall time of the waiting process, in a host all-reduce over MPI, "
                     "a broadcast, and the node path's barrier"))
    device = [r for r in records if r.get("op") in ("device_idle_cpu", "device_wait_cpu")]
    if device:
        idle_dev = [(f"{r['window_s']:.0f} s", r) for r in device if r["op"] == "device_idle_cpu"]
        out.append(check(f"an idle process with a device (stand-in) < {IDLE_CPU:.0%} of a core",
                         [(w, r["cpu_share"]) for w, r in idle_dev], lambda v: v < IDLE_CPU,
                         "process CPU time / wall time of an idle window"))
        out.append(check("an idle process with a device (stand-in) makes no agreement round",
                         [(w, r["rounds"]) for w, r in idle_dev], lambda v: v == 0,
                         "the device worker's agreement rounds in an idle window"))
        out.append(check(f"a process waiting in a device all-reduce for a peer {WAIT_SECONDS} s late < "
                         f"{WAIT_CPU:.0%} of a core", [(f"rounds: {r['rounds']}", r["cpu_share"]) for r in device
                                                      if r["op"] == "device_wait_cpu"], lambda v: v < WAIT_CPU,
                         "CPU time / wall time of rank 0 in the all-reduce, waiting in one agreement round"))
    waiting = [(f"{r['what']}, {r['late_s']:g} s", r["cpu_share"]) for r in records
               if r.get("op") == "tf_wait_cpu"]
    out.append(check(f"a process waiting in the package's barrier/broadcast/allreduce for a late one < "
                     f"{WAIT_CPU:.0%} of a core", waiting, lambda v: v < WAIT_CPU,
                     "rank 0's process CPU time / wall time of the wait (median of 3)"))

    return out + train_targets(training(records)) + elastic_targets(records) + shard_targets(records)


def sharding(records):
    """Per process count: the medians over the rounds of the step time and
    of the largest peak RSS of a process, unsharded and sharded, and the
    unsharded state's bytes."""
    out = {}
    for n in SHARD_NPS:
        got = {}
        for sharded in (False, True):
            runs = [r for r in records if r["bench"] == "shard" and r["np"] == n and
                    r["sharded"] == sharded]
            if runs:
                got[sharded] = dict(step_s=statistics.median(r["step_s"] for r in runs),
                                    peak_rss=statistics.median(max(r["peak_rss"]) for r in runs),
                                    state=max(runs[0]["state_bytes"]), rounds=len(runs))
        if len(got) == 2:
            plain, shard = got[False], got[True]
            out[n] = dict(np=n, plain=plain, sharded=shard, saved=plain["peak_rss"] - shard["peak_rss"],
                          ideal=(1 - 1 / n) * plain["state"], speed=plain["step_s"] / shard["step_s"])
    return out


def shard_targets(records):
    rows = [r for n, r in sharding(records).items() if n > 1]
    return [check(f"sharded optimizer state: peak RSS saved >= {SHARD_SAVING:.0%} of (1 - 1/P) x state",
                  [(f"{r['np']} proc", r["saved"] / r["ideal"]) for r in rows], lambda v: v >= SHARD_SAVING,
                  "(largest peak RSS of a process unsharded - sharded) / ((1 - 1/P) x Adam's state bytes), "
                  "medians over the rounds"),
            check(f"sharded optimizer state: step time >= {SHARD_SPEED} x unsharded's (speed)",
                  [(f"{r['np']} proc", r["speed"]) for r in rows], lambda v: v >= SHARD_SPEED,
                  "unsharded step time / sharded step time, medians over the rounds")]


def elastic_targets(records):
    out = []
    commit, memcpy = find(records, bench="elastic", op="commit"), find(records, bench="elastic",
                                                                        op="memcpy")
    ratio = [(fmt_size(commit["bytes"]), commit["median_s"] / memcpy["median_s"])] \
        if commit and memcpy else []
    out.append(check(f"elastic: a commit of 100 MiB <= {COMMIT_LIMIT:g} x a memcpy of it", ratio,
                     lambda v: v <= COMMIT_LIMIT,
                     "time(state.commit() into /dev/shm) / time(np.copyto of the same bytes), "
                     "medians, interleaved"))
    rounds = [r for r in records if r["bench"] == "elastic" and r["op"] == "recovery"]
    beyond = []
    if rounds:
        startup = statistics.median(r["startup_s"] for r in rounds)
        recovery = statistics.median(r["recovery_s"] for r in rounds)
        beyond = [(f"{len(rounds)} rounds", recovery - startup)]
    out.append(check(f"elastic: SIGKILL to training resumed <= {RECOVERY_LIMIT:g} s beyond the "
                     "start-up", beyond, lambda v: v <= RECOVERY_LIMIT,
                     "median(SIGKILL of rank 1 to the next batch done) - median(mpirun started "
                     "to the first batch done), in s, 2 processes"))
    out.append(check("elastic: the batches lost are those done since the last commit",
                     [(f"round {r['round'] + 1}", r["lost"] - r["since_commit"]) for r in rounds],
                     lambda v: v == 0, "batches lost - batches done since the last commit"))
    return out


def training(records):
    """Per training configuration, the median over the rounds of each
    round's median step time (and min, max), and what follows from it."""
    out = {}
    for key, label, _, n, _ in TRAIN_CONFIGS:
        runs = [r for r in records if r["bench"] == "train" and r.get("config") == key]
        if not runs:
            continue
        steps = [r["median_step_s"] for r in runs]
        step = statistics.median(steps)
        first = runs[0]
        out[key] = dict(config=key, label=label, np=n, rounds=len(runs), step_s=step, step_min_s=min(steps),
                        step_max_s=max(steps), spread=(max(steps) - min(steps)) / step,
                        samples_per_s=first["batch"] * n / step, batch=first["batch"], params=first["params"],
                        grad_bytes=first["grad_bytes"], bucket_bytes=first.get("bucket_bytes"),
                        peak_rss_bytes=statistics.median(max(r["peak_rss_bytes"]) for r in runs))
    if "qel2" in out and "qel2_one" in out:
        out["qel2"]["vs_one_bucket"] = out["qel2_one"]["step_s"] / out["qel2"]["step_s"]
    if "plain" in out:
        for k in ("qel2", "qel3", "mwms2"):
            if k in out:
                out[k]["efficiency"] = out["plain"]["step_s"] / out[k]["step_s"]
    return out


def train_targets(tr):
    """The training targets, from the medians over the rounds.  With the same
    batch per process, a throughput ratio is the inverse ratio of step times."""
    out = []
    plain, one, two, mwms = (tr.get(k) for k in ("plain", "qel1", "qel2", "mwms2"))
    eff = [("2 proc / (2 x 1 proc without)", two["efficiency"])] if plain and two else []
    detail = "samples/s with the library at 2 processes / (2 x 1 process without the library)"
    if one and two:
        detail += f"; against 2 x 1 process with the library: {one['step_s'] / two['step_s']:.3f}"
    out.append(check(f"training scaling efficiency at 2 processes >= {EFFICIENCY:.0%}", eff,
                     lambda v: v >= EFFICIENCY, detail))
    out.append(check(f"training: 1 process with the library >= {ONE_PROCESS} x without it",
                     [("1 proc", plain["step_s"] / one["step_s"])] if plain and one else [],
                     lambda v: v >= ONE_PROCESS, "samples/s with the library / without it, 1 process"))
    ahead = [("2 proc", mwms["step_s"] / two["step_s"])] if two and mwms else []
    out.append(check("training throughput ahead of MultiWorkerMirroredStrategy", ahead, lambda v: v > 1.0,
                     "samples/s with the library / samples/s under MWMS, 2 processes each"))

    mem = []
    detail = ""
    if plain and two:
        extra = two["peak_rss_bytes"] - plain["peak_rss_bytes"]
        allowed = two["grad_bytes"] + MEMORY_CONSTANT
        mem = [("2 proc", extra / allowed)]
        detail = (f"peak RSS per process beyond 1 process without the library: {extra / MIB:.0f} MiB; "
                  f"allowed {allowed / MIB:.0f} MiB (gradients {two['grad_bytes'] / MIB:.0f} MiB "
                  f"+ {MEMORY_CONSTANT / MIB:.0f} MiB); ")
    out.append(check("extra memory per process <= gradients + a small constant", mem, lambda v: v <= 1.0,
                     detail + "ratio = extra / allowed"))
    return out


def print_report(rows, records, goals, load):
    if rows:
        print()
        print("Collectives: median latency; busbw = size / time x 2(n-1)/n for all-reduce, x (n-1)/n for allgather(v),")
        print("alltoall(v) and reduce-scatter (size: the whole buffer per process), size / time for broadcast and memcpy;")
        print("'vs MPI' = time(MPI_Allreduce in place) / time(row) at the same size (= busbw ratio for all-reduce rows),")
        print("for the other collectives time(the MPI call that does the same) / time(row); 'vs other' = AllReduceN-16")
        print("against MWMS and back.")
        head = f"{'np':>2} {'size':>9}  {'':26} {'latency':>9} {'busbw GB/s':>10} {'vs MPI':>7} {'vs other':>8}"
        print(head)
        print("-" * len(head))
        last = None
        for r in rows:
            if last and (r["np"], r["bytes"]) != last:
                print()
            last = (r["np"], r["bytes"])
            bw = f"{r['busbw_Bps'] / 1e9:.3f}" if r["busbw_Bps"] else "-"
            vs = f"{r['vs_mpi']:.3f}" if r["vs_mpi"] else "-"
            other = f"{r['vs_other']:.2f}" if r.get("vs_other") else ""
            print(f"{r['np']:>2} {fmt_size(r['bytes']):>9}  {r['label']:26} {fmt_time(r['latency_s']):>9} {bw:>10} "
                  f"{vs:>7} {other:>8}")

    tr = training(records)
    if tr:
        any_run = next(iter(tr.values()))
        print()
        print(f"Training: MLP of {any_run['params'] / 1e6:.1f} M parameters, batch {any_run['batch']} per process, "
              "one compute thread per process.")
        print("step = median over the rounds of each job's median step; spread = (max - min) / median over the")
        print("rounds; efficiency = samples/s / (n x samples/s of 1 process without the library)")
        head = (f"{'':38} {'rounds':>6} {'step':>9} {'spread':>7} {'samples/s':>10} {'efficiency':>10} "
                f"{'peak RSS/proc':>13}")
        print(head)
        print("-" * len(head))
        for r in tr.values():
            eff = f"{r['efficiency']:.3f}" if "efficiency" in r else ""
            print(f"{r['label']:38} {r['rounds']:>6} {fmt_time(r['step_s']):>9} {r['spread']:>6.1%} "
                  f"{r['samples_per_s']:10.1f} {eff:>10} {r['peak_rss_bytes'] / MIB:>9.0f} MiB")
        if "vs_one_bucket" in tr.get("qel2", {}):
            two = tr["qel2"]
            print(f"Buckets of {fmt_size(two['bucket_bytes'])} against one bucket, 2 processes: "
                  f"{two['vs_one_bucket']:.3f} (step with one bucket / step with buckets)")

    elastic = [r for r in records if r["bench"] == "elastic"]
    if elastic:
        print()
        print("Elastic training: commit against memcpy (medians); per round, a 2-process job of "
              "100 MiB of weights")
        print("committed every 4 batches, rank 1 killed with SIGKILL between two commits")
        for r in elastic:
            if r["op"] != "recovery":
                print(f"  {r['op']:8} {fmt_size(r['bytes'])}: {fmt_time(r['median_s'])}")
        for r in elastic:
            if r["op"] == "recovery":
                print(f"  round {r['round'] + 1}: start-up {r['startup_s']:.1f} s, SIGKILL to "
                      f"training resumed {r['recovery_s']:.1f} s (mpirun again after "
                      f"{r['detect_s']:.1f} s), lost {r['lost']} batches, "
                      f"{r['since_commit']} done since the last commit")

    shards = sharding(records)
    if shards:
        print()
        print("Sharded optimizer state: Adam, MLP of 55 M parameters, batch 32 per process; medians over "
              "the rounds")
        head = (f"{'np':>2} {'step unsharded':>14} {'step sharded':>12} {'peak RSS unsh.':>14} "
                f"{'peak RSS sh.':>12} {'saved':>9} {'(1-1/P) state':>13} {'state/proc sh.':>14}")
        print(head)
        print("-" * len(head))
        for n, r in shards.items():
            print(f"{n:>2} {fmt_time(r['plain']['step_s']):>14} {fmt_time(r['sharded']['step_s']):>12} "
                  f"{r['plain']['peak_rss'] / MIB:>10.0f} MiB {r['sharded']['peak_rss'] / MIB:>8.0f} MiB "
                  f"{r['saved'] / MIB:>5.0f} MiB {r['ideal'] / MIB:>9.0f} MiB "
                  f"{r['sharded']['state'] / MIB:>10.0f} MiB")

    if any(r["bench"] != "shard" for r in records):
        agreement_model.print_report(records)

    print()
    print("Targets")
    for g in goals:
        state = "met" if g["met"] else ("missed" if g["ratios"] else "not measured")
        print(f"  [{state:^12}] {g['target']}")
        if g["ratios"]:
            print("                 " + ", ".join(f"{x['at']}: {x['value']:.3f}" for x in g["ratios"]))
        print(f"                 ({g['detail']})")
    print()
    print(f"Load average before / after: {load[0]:.2f} / {load[1]:.2f} on {os.cpu_count()} cores"
          + ("  (a busy machine: the numbers are noisy)" if max(load) > 0.5 * (os.cpu_count() or 1) else ""))


def plot(rows, records, path):
    import matplotlib  # pylint: disable=import-outside-toplevel
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # pylint: disable=import-outside-toplevel
    fig, ((bw_ax, lat_ax), (tp_ax, mem_ax)) = plt.subplots(2, 2, figsize=(13, 9))
    for op, label, kind in ROWS:
        pts = [r for r in rows if r["op"] == op and r["np"] == 2]
        if not pts:
            continue
        xs = [r["bytes"] for r in pts]
        style = "--" if kind != "allreduce" else "-"
        if kind:
            bw_ax.plot(xs, [r["busbw_Bps"] / 1e9 for r in pts], style, marker="o", ms=3, label=label)
        lat_ax.plot(xs, [r["latency_s"] * 1e3 for r in pts], style, marker="o", ms=3, label=label)
    for ax, title, unit in ((bw_ax, "Bus bandwidth, 2 processes", "GB/s"),
                            (lat_ax, "Median latency, 2 processes", "ms")):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("size (bytes)")
        ax.set_ylabel(unit)
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
    bw_ax.legend(fontsize=7)
    lat_ax.legend(fontsize=7)
    tr = list(training(records).values())
    names = dict(plain="plain, 1", qel1="qel, 1", qel2_one="qel, 2,\none bucket", qel2="qel, 2",
                 mwms2="MWMS, 2", qel3="qel, 3")
    labels = [names[r["config"]] for r in tr]
    rate = [r["samples_per_s"] for r in tr]
    # Whiskers: the fastest and the slowest round.
    err = [[v - v * r["step_s"] / r["step_max_s"] for v, r in zip(rate, tr)],
           [v * r["step_s"] / r["step_min_s"] - v for v, r in zip(rate, tr)]]
    tp_ax.bar(labels, rate, yerr=err, capsize=4, color="tab:blue")
    tp_ax.set_title("Training throughput (samples/s, all processes; median and range over rounds)")
    tp_ax.tick_params(axis="x", labelsize=8)
    mem_ax.bar(labels, [r["peak_rss_bytes"] / MIB for r in tr], color="tab:orange")
    mem_ax.tick_params(axis="x", labelsize=8)
    mem_ax.set_title("Peak resident memory per process (MiB)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="fewer sizes, repetitions and training rounds (about 5 minutes)")
    p.add_argument("--build", default=os.environ.get("QEL_BUILD_DIR", os.path.join(ROOT, "build")),
                   help="build tree with lib/ and bench/ (default: build/, or $QEL_BUILD_DIR)")
    p.add_argument("--no-shard", action="store_true",
                   help="skip the sharded optimizer's rows (e.g. to compare with a tree that has none)")
    p.add_argument("--out", default=HERE, help="directory for results.json and results.png")
    p.add_argument("--mpirun-args", default="",
                   help="more mpirun arguments, e.g. \"--mca coll_tuned_use_dynamic_rules 1\"")
    p.add_argument("--no-plot", action="store_true", help="skip results.png (no matplotlib needed)")
    p.add_argument("--only", choices=["shard"], help="run only these rows: shard, the sharded optimizer "
                   "state beside the unsharded one")
    p.add_argument("--train-rounds", type=int, default=0,
                   help=f"rounds of the training configurations (default: {TRAIN_ROUNDS['quick']} quick, "
                        f"{TRAIN_ROUNDS['full']} full)")
    args = p.parse_args()
    if not args.no_plot:
        try:
            import matplotlib  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
        except ImportError:
            sys.exit("run.py: matplotlib is missing; install it with\n"
                     f"  {sys.executable} -m pip install -r {os.path.relpath(HERE)}/requirements.txt\n"
                     "or run with --no-plot")

    suite = Suite(args)
    load_before = os.getloadavg()[0]
    started = datetime.datetime.now().isoformat(timespec="seconds")
    print(f"qel benchmarks ({'quick' if args.quick else 'full'}), load average {load_before:.2f} "
          f"on {os.cpu_count()} cores")
    suite.run()
    load = (load_before, os.getloadavg()[0])

    sizes = suite.cfg["sizes"]
    rows = table(suite.records, sizes)
    goals = shard_targets(suite.records) if args.only else targets(suite.records, sizes)
    print_report(rows, suite.records, goals, load)

    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=False).stdout.strip()
    except OSError:
        commit = ""
    result = dict(mode="quick" if args.quick else "full", started=started, mpirun=suite.mpirun, host=platform.node(),
                  cores=os.cpu_count(), load_average=dict(before=load[0], after=load[1]), commit=commit,
                  failures=suite.failures, rows=rows, targets=goals, records=suite.records,
                  training=list(training(suite.records).values()),
                  sharding=list(sharding(suite.records).values()))
    os.makedirs(args.out, exist_ok=True)
    name = f"results_{args.only}.json" if args.only else "results.json"
    with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    written = [name]
    if not args.no_plot and not args.only:
        plot(rows, suite.records, os.path.join(args.out, "results.png"))
        written.append("results.png")
    print(f"Wrote {', '.join(os.path.join(os.path.relpath(args.out), w) for w in written)}")
    if suite.failures:
        print(f"FAILED: {'; '.join(suite.failures)}")
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
