#!/usr/bin/env bash
# Install what is missing and build.  Safe to run again: a set-up machine
# only gets an incremental build.
#   scripts/setup.sh            the main build in build/
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

log() { printf '== %s\n' "$*"; }

# 1. Debian packages.
PKGS=(openmpi-bin libopenmpi-dev cmake g++ make python3-venv libgtest-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 2. Python environment inside the repo, with the pinned packages.
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  log "creating .venv"
  "$PY" -m venv .venv
fi
stamp=.venv/.qel-requirements
if ! cmp -s requirements.txt "$stamp"; then
  log "installing Python packages (requirements.txt)"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt "$stamp"
fi

# 3. Build.
if [ ! -f build/CMakeCache.txt ]; then
  log "configuring build/"
  cmake -S . -B build -DQEL_PYTHON="$ROOT/.venv/bin/python" >/dev/null
fi
log "building (log: build/build.log)"
if ! cmake --build build -j"$(nproc)" > build/build.log 2>&1; then
  tail -n 60 build/build.log >&2
  echo "build failed; the whole log is build/build.log" >&2
  exit 1
fi

# 4. The Python package, installed in editable form over the same build.
if [ ! -f .venv/.qel-editable ] || ! .venv/bin/python -c "import qel_tensorflow" 2>/dev/null; then
  log "installing the qel_tensorflow package (editable)"
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps -e .
  touch .venv/.qel-editable
fi
