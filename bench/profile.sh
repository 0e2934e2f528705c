#!/usr/bin/env bash
# Where a training step's time goes at 2 processes: perf samples every
# process of bench/train_bench.py --mode=qel (call graphs), then prints, per
# process, the share of samples by shared object and the top symbols.
#
#   bench/profile.sh [NP] [train_bench.py options...]     (default NP 2)
#
# Needs perf (linux-perf) and a build (make setup).  Writes
# bench/profile/perf.<rank>.data and bench/profile/report.<rank>.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
NP=${1:-2}
shift || true
OUT=bench/profile
mkdir -p "$OUT"
command -v perf >/dev/null || { echo "profile.sh: perf is missing (apt-get install linux-perf)" >&2; exit 1; }
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# perf starts with sampling off; train_bench.py switches it on through the
# control fifo for the timed steps only (--perf-control).
mpirun --allow-run-as-root --oversubscribe --bind-to none \
  --mca btl self,vader,tcp --mca btl_vader_single_copy_mechanism none -np "$NP" \
  -x QEL_OPS_LIB="$PWD/build/lib/libqel_MDR_ops.so" -x TF_CPP_MIN_LOG_LEVEL=1 -x CUDA_VISIBLE_DEVICES= \
  sh -c "r=\$OMPI_COMM_WORLD_RANK; rm -f $OUT/ctl.\$r; mkfifo $OUT/ctl.\$r; \
         exec perf record -q -F 999 -g -D -1 --control=fifo:$OUT/ctl.\$r -o $OUT/perf.\$r.data \
         .venv/bin/python bench/train_bench.py --mode=qel --perf-control=$OUT/ctl.\$r $*"
for ((r = 0; r < NP; r++)); do
  rm -f "$OUT/ctl.$r"
  {
    echo "== process $r: samples by shared object"
    perf report -q -i "$OUT/perf.$r.data" --no-children --sort dso --percent-limit 1 -g none 2>/dev/null
    echo "== process $r: top symbols"
    perf report -q -i "$OUT/perf.$r.data" --no-children --sort dso,sym --percent-limit 1 -g none 2>/dev/null \
      | cut -c1-160
  } > "$OUT/report.$r.txt"
  cat "$OUT/report.$r.txt"
done
