#!/usr/bin/env bash
# Every test: the C++ tests (CTest, mpirun jobs), the Python tests (pytest,
# mpirun jobs), and a compile of the other build variant (GPU or CPU-only)
# so that both keep compiling.
set -uo pipefail
cd "$(dirname "$0")/.."
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
status=0

echo "== C++ tests"
(cd build && ctest --output-on-failure -j1) || status=1

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python || status=1

echo "== other build variant (compile only)"
if grep -q '^QEL_HAVE_CUDA_BUILD:INTERNAL=ON' build/CMakeCache.txt 2>/dev/null; then
  other=OFF
else
  other=ON
fi
if [ "$other" = ON ] && ! ls .venv/lib/python3*/site-packages/nvidia/nccl/include/nccl.h >/dev/null 2>&1; then
  echo "the CUDA 12 packages are not installed (pip install -r requirements-gpu.txt): the GPU variant cannot be compiled, skipped"
else
  [ -f build-other/CMakeCache.txt ] ||
    cmake -S . -B build-other -DQEL_CUDA=$other -DQEL_BUILD_TESTS=OFF \
      -DQEL_PYTHON="$PWD/.venv/bin/python" >/dev/null || status=1
  cmake --build build-other -j"$(nproc)" >/dev/null && echo "QEL_CUDA=$other variant compiles" ||
    { echo "QEL_CUDA=$other variant FAILED to compile"; cmake --build build-other -j1 2>&1 | tail -40; status=1; }
fi

exit $status
