"""The cost of agreeing on collectives (the op library's controller) as the
number of processes P grows: a model, printed beside what
qel_agreement_bench measured here.

The model, with the latency ALPHA of one message between two processes and
the bandwidth BETA of a link (both stated below):

- steady round (every name known): one all-reduce (bitwise and) of W words,
  W = 1 + ceil(names / 64), by recursive doubling:
      ceil(log2 P) * (ALPHA + 8 W / BETA)
- round with new names: the steady round, plus the descriptions of the new
  names (NEW_BYTES each, per process) gathered at rank 0 along a binomial
  tree and rank 0's answer broadcast along one:
      ceil(log2 P) * ALPHA + (P - 1) * NEW_BYTES / BETA
      + ceil(log2 P) * (ALPHA + NEW_BYTES / BETA)
  Only the first invocation of a name (or of a new shape) pays this.
- for comparison, a coordinator that receives one message from every process
  and sends one order to every process per round (what the library did
  before it paired by name):
      2 (P - 1) * COORDINATOR_MESSAGE    (rank 0 handles them one by one)
"""
import math

ALPHA = 1.5e-6          # seconds per message (shared memory or an RDMA network)
BETA = 10e9             # bytes per second per link
NAMES = 64              # names known to the cache (one word of bits)
NEW_BYTES = 200         # bytes of one new name's description
COORDINATOR_MESSAGE = 1.0e-6  # rank 0's cost per small message sent or received
PROCESSES = [2 ** k for k in range(1, 15)]  # 2 .. 16384


def steady(p, names=NAMES):
    words = 1 + math.ceil(names / 64)
    return math.ceil(math.log2(p)) * (ALPHA + 8 * words / BETA)


def new_name(p):
    hops = math.ceil(math.log2(p))
    return steady(p) + hops * ALPHA + (p - 1) * NEW_BYTES / BETA + hops * (ALPHA + NEW_BYTES / BETA)


def coordinator(p):
    return 2 * (p - 1) * COORDINATOR_MESSAGE


def fmt(s):
    return f"{s * 1e6:9.1f} us" if s < 1e-3 else f"{s * 1e3:9.2f} ms"


def print_report(records):
    """The model's table, then the measured rounds (records of
    qel_agreement_bench, tagged with hosts=1 or 3)."""
    print()
    print(f"Agreement per round, model: ALPHA = {ALPHA * 1e6:g} us per message, BETA = {BETA / 1e9:g} GB/s, "
          f"{NAMES} known names, {NEW_BYTES} bytes per new name")
    head = f"{'P':>6} {'steady round':>14} {'new name':>14} {'rank-0 coordinator':>20}"
    print(head)
    print("-" * len(head))
    for p in PROCESSES:
        print(f"{p:>6} {fmt(steady(p)):>14} {fmt(new_name(p)):>14} {fmt(coordinator(p)):>20}")
    measured = [r for r in records if r.get("bench") == "agreement"]
    if not measured:
        return
    print()
    print("Agreement per round, measured here (median over the repetitions, slowest process; the machine's")
    print("load falls on every column alike):")
    head = (f"{'P':>3} {'hosts':>5} {'known name':>12} {'16 known':>12} {'new name':>12} "
            f"{'MPI and, 2 words':>17} {'model steady':>13}")
    print(head)
    print("-" * len(head))
    keys = sorted({(r["np"], r.get("hosts", 1)) for r in measured})
    for p, hosts in keys:
        def t(op):
            hit = [r for r in measured if r["np"] == p and r.get("hosts", 1) == hosts and r["op"] == op]
            return fmt(hit[0]["median_s"]) if hit else "-"
        print(f"{p:>3} {hosts:>5} {t('cached_1'):>12} {t('cached_16'):>12} {t('new_name'):>12} "
              f"{t('mpi_band'):>17} {fmt(steady(p)):>13}")
