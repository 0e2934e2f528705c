"""A GPU build on this machine without a GPU: Init's device branch on the
stand-in device, and the op library with every CUDA installation hidden."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BUILD

pytestmark = pytest.mark.skipif(
    "QEL_HAVE_CUDA_BUILD:INTERNAL=ON" not in (BUILD / "CMakeCache.txt").read_text(),
    reason="CPU-only build: no device branch")

STANDIN = {"LD_LIBRARY_PATH": str(BUILD / "tests" / "standin")}


def test_init_binds_the_local_rank_on_the_standin(job):
    j = job(2, "device_job.py", "bind", env=STANDIN)
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2, j
    for r in range(2):
        assert j.lines(f"[MPI:{r}   ]  name=") and \
            re.search(r"local_gpuid=%d local_rank=%d local_size=2" % (r, r), j.output), j


@pytest.mark.parametrize("case,env,text", [
    ("bad_gpu", {}, r"CUDA failure \S+:init\.cc:\d+ Compute invalid device ordinal"),
    # A failing runtime is not taken for "no GPU".
    ("count_fails", {"QEL_STANDIN_FAIL_RANK": "-1"},
     r"CUDA failure \S+:init\.cc:\d+ Compute the CUDA runtime cannot count the devices"),
])
def test_init_device_failures_end_the_process(job, case, env, text):
    j = job(0, "device_job.py", case, env={**STANDIN, **env})
    assert j.returncode == 1, j
    assert re.search(text, j.stdout), j
    assert not j.lines("OK rank"), j


def test_no_cuda_linked():
    for lib in ("libqel.so", "libqel_MDR_ops.so"):
        needed = subprocess.run(["readelf", "-d", str(BUILD / "lib" / lib)],
                                capture_output=True, text=True, check=True).stdout
        assert not re.search(r"NEEDED.*(cudart|nccl|libcuda)", needed), needed


def hidden_dirs():
    """The CUDA toolkit (two levels above nvcc) and the CUDA 12 packages."""
    dirs = []
    nvcc = shutil.which("nvcc")
    if nvcc:
        dirs.append(pathlib.Path(os.path.realpath(nvcc)).parents[1])
    import tensorflow  # noqa: F401  (only to find site-packages)
    site = pathlib.Path(tensorflow.__file__).parents[1]
    if (site / "nvidia").is_dir():
        dirs.append(site / "nvidia")
    return dirs, site


def test_cpu_job_with_cuda_hidden(job):
    dirs, site = hidden_dirs()
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")
    mounts = " && ".join(f"mount -t tmpfs none '{d}'" for d in dirs)
    libs = [str(site / "nvidia" / "cuda_runtime" / "lib" / "libcudart.so.12"),
            str(site / "nvidia" / "nccl" / "lib" / "libnccl.so.2"), "libcudart.so.12"]
    j = job(2, "device_job.py", "no_cuda", env={"HIDDEN_LIBS": ":".join(libs)},
            wrap=["unshare", "-m", "sh", "-c", f"{mounts} && exec \"$@\"", "sh"])
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2, j
