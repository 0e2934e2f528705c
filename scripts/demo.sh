#!/usr/bin/env bash
# The main job: data-parallel training on NP processes (default 2).
#   scripts/demo.sh [--keras] [--epochs N] ...
set -euo pipefail
cd "$(dirname "$0")/.."
NP=${NP:-2}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec mpirun --oversubscribe --bind-to none -np "$NP" ${HOSTFILE:+--hostfile "$HOSTFILE"} \
  .venv/bin/python examples/train_digits.py "$@"
