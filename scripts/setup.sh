#!/usr/bin/env bash
# Install what is missing and build.  Safe to run again: a set-up machine
# only gets an incremental build.
#   scripts/setup.sh            the main build in build/ (make setup, make demo)
#   scripts/setup.sh --test     the same for make test, which needs the device paths
# Environment (the Makefile passes its variables of the same names):
#   CUDA=AUTO|ON|OFF  the build variant (CMake's QEL_CUDA).  AUTO and ON build
#                     the GPU variant, against the CUDA 12 runtime and NCCL
#                     packages of requirements-gpu.txt, installed here; it
#                     runs on machines with and without a GPU.  OFF: CPU only,
#                     and none of those packages.
#                     Unset: the variant build/ has; on a first set-up AUTO
#                     where an NVIDIA driver is found, else OFF.  --test and
#                     GPU=1 turn OFF into AUTO (make test tests the device
#                     paths, on a stand-in device where there is no GPU).
#   GPU=1             a machine with NVIDIA GPUs: TensorFlow's GPU wheel
#                     (tensorflow[and-cuda]) instead of tensorflow-cpu.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FOR_TEST=0
[ "${1:-}" = --test ] && FOR_TEST=1
case ${CUDA:-AUTO} in
  AUTO|ON|OFF) ;;
  *) echo "CUDA=$CUDA: the build variant is AUTO, ON or OFF" >&2; exit 2 ;;
esac

log() { printf '== %s\n' "$*"; }

# 1. Debian packages.
# g++-aarch64-linux-gnu: scripts/test.sh checks that libqel compiles for aarch64.
PKGS=(openmpi-bin libopenmpi-dev cmake g++ make python3-venv libgtest-dev g++-aarch64-linux-gnu)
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
if ! cat requirements.txt requirements-nodeps.txt | cmp -s - "$stamp"; then
  log "installing Python packages (requirements.txt, requirements-nodeps.txt)"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps -r requirements-nodeps.txt
  cat requirements.txt requirements-nodeps.txt > "$stamp"
fi

# The build variant.
cached() { sed -n "s/^$1:[A-Z]*=//p" build/CMakeCache.txt 2>/dev/null || true; }
nvidia_driver() {
  [ -e /proc/driver/nvidia/version ] || command -v nvidia-smi >/dev/null 2>&1 ||
    ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1 '
}
built=$(cached QEL_CUDA)
if [ -n "${CUDA:-}" ]; then
  why="CUDA=$CUDA"
elif [ -n "$built" ] && [ "$built" != OFF ]; then
  CUDA=$built why="the variant build/ has"
elif [ $FOR_TEST = 1 ]; then
  CUDA=AUTO why="make test builds and tests the device paths, on a stand-in device without GPU"
elif [ "${GPU:-0}" = 1 ]; then
  CUDA=AUTO why="GPU=1"
elif [ -n "$built" ]; then
  CUDA=OFF why="the variant build/ has; CUDA=AUTO builds the GPU variant"
elif nvidia_driver; then
  CUDA=AUTO why="an NVIDIA driver is installed"
else
  CUDA=OFF
  why="no NVIDIA driver: CPU only, without the CUDA and NCCL packages; CUDA=AUTO builds the GPU variant"
fi
log "build variant QEL_CUDA=$CUDA ($why)"

reconfigure=0
if [ "$CUDA" != OFF ]; then
  stamp=.venv/.qel-requirements-gpu
  if ! cmp -s requirements-gpu.txt "$stamp"; then
    log "installing the CUDA 12 runtime and NCCL packages (requirements-gpu.txt)"
    .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-gpu.txt
    cp requirements-gpu.txt "$stamp"
    reconfigure=1  # so that CMake finds the headers it may have missed
  fi
fi
if [ "${GPU:-0}" = 1 ] && ! .venv/bin/python -m pip show -q tensorflow >/dev/null 2>&1; then
  tf=$(grep -E '^tensorflow-cpu==' requirements.txt | sed 's/^tensorflow-cpu/tensorflow[and-cuda]/')
  log "installing TensorFlow's GPU wheel ($tf) in place of tensorflow-cpu"
  .venv/bin/python -m pip uninstall -q -y tensorflow-cpu
  .venv/bin/python -m pip install -q --disable-pip-version-check "$tf" -r requirements-gpu.txt
fi

# 3. Build.  build/ is configured again when it was made for another
# variant or Python, or without the tests (by a pip install).  A new
# TensorFlow is noticed by the build itself (ops/CMakeLists.txt).
if [ $reconfigure = 1 ] || [ "$(cached QEL_CUDA)" != "$CUDA" ] || [ "$(cached QEL_BUILD_TESTS)" != ON ] ||
   [ "$(cached QEL_PYTHON)" != "$ROOT/.venv/bin/python" ]; then
  log "configuring build/ (QEL_CUDA=$CUDA)"
  cmake -S . -B build -DQEL_CUDA="$CUDA" -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=ON \
    -DQEL_PYTHON="$ROOT/.venv/bin/python" >/dev/null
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
