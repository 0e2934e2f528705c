#!/usr/bin/env bash
# Every test: the C++ tests (CTest, mpirun jobs), the Python tests (pytest,
# mpirun jobs), and a compile of the other build variant (GPU or CPU-only)
# so that both keep compiling.  The compile checks run at the lowest
# priority while the tests run (the tests leave part of the cores idle,
# waiting on their processes); their output follows the tests'.
set -uo pipefail
cd "$(dirname "$0")/.."
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
status=0

compile_checks() {
  local status=0
  echo "== other build variant (compile only)"
  if grep -q '^QEL_HAVE_CUDA_BUILD:INTERNAL=ON' build/CMakeCache.txt 2>/dev/null; then
    other=OFF
  else
    other=ON
  fi
  if [ "$other" = ON ] && ! ls .venv/lib/python3*/site-packages/nvidia/nccl/include/nccl.h >/dev/null 2>&1; then
    echo "the CUDA 12 packages are not installed (pip install -r requirements-gpu.txt): the GPU variant cannot be compiled, skipped"
  else
    grep -q "^QEL_CUDA:STRING=$other\$" build-other/CMakeCache.txt 2>/dev/null ||
      cmake -S . -B build-other -DQEL_CUDA=$other -DQEL_BUILD_TESTS=OFF \
        -DQEL_PYTHON="$PWD/.venv/bin/python" >/dev/null || status=1
    cmake --build build-other -j"$(nproc)" >/dev/null && echo "QEL_CUDA=$other variant compiles" ||
      { echo "QEL_CUDA=$other variant FAILED to compile"; cmake --build build-other -j1 2>&1 | tail -40; status=1; }
  fi

  echo "== collective library for aarch64 (syntax only)"
  # No x86-only builtins may creep in: every source of libqel is compiled for
  # aarch64 with Debian's cross compiler, against the host's mpi.h (syntax
  # only, so nothing is linked), without and (where the CUDA headers are
  # complete) with the device paths.
  if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
    echo "aarch64-linux-gnu-g++ is not installed (Debian package g++-aarch64-linux-gnu): the aarch64 check is skipped"
  else
    flags=(-std=c++17 -fsyntax-only -Wall -Wextra -DOMPI_SKIP_MPICXX=1 -Icollective)
    for dir in $(mpicc --showme:incdirs 2>/dev/null); do flags+=(-I"$dir"); done
    variants=("")
    cudart=$(sed -n 's/^QEL_CUDART_INCLUDE_DIR:PATH=//p' build/CMakeCache.txt 2>/dev/null)
    nccl=$(sed -n 's/^QEL_NCCL_INCLUDE_DIR:PATH=//p' build/CMakeCache.txt 2>/dev/null)
    # The runtime wheel's headers include crt/host_defines.h, which a CUDA
    # toolkit provides (found where the host compiler finds it).
    crt=$(echo '#include <crt/host_defines.h>' | g++ -H -fsyntax-only -x c++ ${cudart:+-I"$cudart"} - 2>&1 |
          sed -n 's|^\. \(.*\)/crt/host_defines\.h$|\1|p' | head -1)
    if [ -n "$cudart" ] && [ -n "$nccl" ] && [ -n "$crt" ]; then
      variants+=("-DQEL_HAVE_CUDA=1 -I$cudart -I$nccl -idirafter $crt")
    fi
    for variant in "${variants[@]}"; do
      failed=0
      for f in collective/*.cc; do
        # shellcheck disable=SC2086
        aarch64-linux-gnu-g++ "${flags[@]}" $variant "$f" || failed=1
      done
      name=$([ -n "$variant" ] && echo "with the device paths" || echo "without the device paths")
      if [ $failed = 0 ]; then echo "collective/*.cc compile for aarch64 $name"; else echo "collective/*.cc FAILED to compile for aarch64 $name"; status=1; fi
    done
  fi
  return $status
}

checks_log=$(mktemp)
trap 'rm -f "$checks_log"' EXIT
nice -n 19 bash -c "$(declare -f compile_checks); compile_checks" > "$checks_log" 2>&1 &
checks=$!

echo "== C++ tests ($(date +%T))"
(cd build && ctest --output-on-failure -j1) || status=1

echo "== Python tests ($(date +%T))"
.venv/bin/python -m pytest -q --durations=25 tests/python || status=1

echo "== tests done ($(date +%T)); waiting for the compile checks"
wait "$checks" || status=1
cat "$checks_log"

exit $status
