#!/usr/bin/env bash
# The main job: NP processes (default 2) under mpirun.
set -euo pipefail
cd "$(dirname "$0")/.."
NP=${NP:-2}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec mpirun --oversubscribe --bind-to none -np "$NP" .venv/bin/python examples/init_demo.py
