"""The Python package and the training example."""
import ast
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import BUILD, ROOT, run_job

EXAMPLE = ROOT / "examples" / "train_digits.py"


def run_example(np_, *args, timeout=600):
    cmd = [sys.executable, str(EXAMPLE), *args]
    if np_:
        cmd = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
               "-np", str(np_)] + cmd
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               CUDA_VISIBLE_DEVICES="", PYTHONUNBUFFERED="1")
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("variant", [[], ["--keras"]], ids=["tape", "keras"])
def test_example_trains_two_processes(variant):
    p = run_example(2, "--epochs", "10", *variant)
    assert p.returncode == 0, p.stdout + p.stderr
    out = p.stdout
    assert "epoch  10/10" in out and "samples/s" in out, out
    acc = float(out.split("test accuracy ")[1].split()[0])
    # The run is deterministic: the two-layer network reaches about 0.94 on
    # the held-out digits after 10 epochs at 2 processes (chance is 0.1); 0.9
    # leaves room for a change of TensorFlow's kernels, not for a broken
    # reduction, which also shows in the weight comparison below.
    assert acc > 0.9, out
    assert "largest weight difference between processes: 0" in out, out


def test_one_process_trains_as_without_library(tmp_path):
    with_lib, without = tmp_path / "qel.npz", tmp_path / "plain.npz"
    p = run_example(1, "--epochs", "2", "--save", str(with_lib))
    assert p.returncode == 0, p.stdout + p.stderr
    p = run_example(0, "--epochs", "2", "--no-qel", "--save", str(without))
    assert p.returncode == 0, p.stdout + p.stderr
    a, b = np.load(with_lib), np.load(without)
    assert a.files == b.files
    for k in a.files:
        assert np.array_equal(a[k], b[k]), k


def test_package_errors_and_conversions(job):
    j = job(2, "package_job.py", "errors")
    assert j.returncode == 0, j
    assert j.count("OK rank") == 2 * 7, j


def test_exception_on_one_rank_ends_the_job(job):
    start = time.monotonic()
    j = job(2, "package_job.py", "raise", timeout=120)
    assert j.returncode != 0, j
    assert "rank 1 fails on purpose" in j.output, j
    assert "the collective returned" not in j.output, j
    assert time.monotonic() - start < 100, j


def public_modules():
    """Every module of the source tree whose dotted name has no part that
    starts with "_" (packages by their own name)."""
    names = []
    for path in sorted((ROOT / "python" / "qel_tensorflow").rglob("*.py")):
        parts = path.relative_to(ROOT / "python").with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        if not any(p.startswith("_") for p in parts):
            names.append(".".join(parts))
    return names


def package_imports():
    """Module name -> the package's modules it imports (anywhere in it, in a
    function too; a package by its own name)."""
    source = ROOT / "python"
    modules = {}
    for path in sorted((source / "qel_tensorflow").rglob("*.py")):
        parts = path.relative_to(source).with_suffix("").parts
        modules[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    graph = {}
    for name, path in modules.items():
        package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                targets.update(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module
                if node.level:
                    base = ".".join(package[:len(package) - node.level + 1] + ([base] if base else []))
                targets.update(f"{base}.{a.name}" if f"{base}.{a.name}" in modules else base
                               for a in node.names)
        graph[name] = sorted(t for t in targets if t in modules and t != name)
    return graph


def test_modules_import_each_other_without_cycles():
    graph = package_imports()
    assert graph["qel_tensorflow.compat"] and graph["qel_tensorflow._grads"], graph
    cycles, state = [], {}

    def visit(name, path):
        state[name] = "open"
        for target in graph[name]:
            if state.get(target) == "open":
                cycles.append(" -> ".join(path[path.index(target):] + [name, target]))
            elif target not in state:
                visit(target, path + [name])
        state[name] = "done"

    for name in graph:
        if name not in state:
            visit(name, [])
    assert not cycles, cycles


def test_pip_install_ships_every_module(tmp_path, job):
    # From a copy of the checkout without its build trees, as a fresh clone,
    # into a fresh folder, as a user's environment would get it; the CMake
    # build reuses the tests' build tree (its two libraries only).
    src, target = tmp_path / "src", tmp_path / "site"
    shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns(
        "build", "build-*", ".venv", ".git", "__pycache__", ".pytest_cache", "*.egg-info"))
    p = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-cache-dir",
                        "--no-build-isolation", "--no-deps", "--target", str(target), str(src)],
                       capture_output=True, text=True, timeout=900,
                       env=dict(os.environ, QEL_BUILD_DIR=str(BUILD)))
    assert p.returncode == 0, p.stdout + p.stderr
    pkg = target / "qel_tensorflow"
    source = ROOT / "python" / "qel_tensorflow"
    shipped = {str(f.relative_to(pkg)) for f in pkg.rglob("*.py")}
    assert shipped == {str(f.relative_to(source)) for f in source.rglob("*.py")}, shipped
    for name in ("libqel_MDR_ops.so", "libqel.so", "libqel_MDR_ops.tensorflow"):
        assert (pkg / name).exists(), name
    # Either TensorFlow wheel will do: no TensorFlow requirement.
    metadata = next(target.glob("qel_tensorflow-*.dist-info")) / "METADATA"
    assert "Requires-Dist: tensorflow" not in metadata.read_text(), metadata.read_text()

    modules = public_modules()
    for name in ("qel_tensorflow", "qel_tensorflow.elastic", "qel_tensorflow.keras",
                 "qel_tensorflow.keras.elastic", "qel_tensorflow.keras.callbacks",
                 "qel_tensorflow.callbacks", "qel_tensorflow.run"):
        assert name in modules, modules
    j = job(2, "installed_job.py", *modules, env={"PYTHONPATH": str(target)}, cwd=str(tmp_path))
    assert j.returncode == 0, j
    files = dict(line.split()[1:3] for line in j.lines("module "))
    assert sorted(files) == sorted(modules), j
    for name, path in files.items():
        assert pathlib.Path(path).is_relative_to(pkg), (name, path)
    for r in range(2):
        assert j.lines(f"rank {r} of 2 sum [3.0, 20.0] library {pkg / 'libqel_MDR_ops.so'}"), j

    # Without TensorFlow (no site-packages), and after a TensorFlow upgrade:
    # errors that say what to install or rebuild.
    p = subprocess.run([sys.executable, "-S", "-c",
                        f"import sys; sys.path.insert(0, {str(target)!r}); import qel_tensorflow; "
                        "qel_tensorflow.init()"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode != 0 and "pip install tensorflow-cpu==2.21.0" in p.stderr \
        and "pip install 'tensorflow[and-cuda]==2.21.0'" in p.stderr, p.stderr
    # One process without mpirun: refused with another TensorFlow version
    # than the build's, then started with the right one.
    code = ("import pathlib, qel_tensorflow as q\n"
            "stamp = pathlib.Path(q.library_path()).with_suffix('.tensorflow')\n"
            "built = stamp.read_text()\n"
            "stamp.write_text('2.0.0\\n')\n"
            "try:\n"
            "    q.init()\n"
            "except ImportError as e:\n"
            "    print('refused:', e)\n"
            "stamp.write_text(built)\n"
            "print('size', q.init().size, q.library_path())\n")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                       cwd=str(tmp_path),
                       env=dict(os.environ, PYTHONPATH=str(target), CUDA_VISIBLE_DEVICES=""))
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    assert lines[0].startswith(f"refused: qel_tensorflow: {pkg / 'libqel_MDR_ops.so'} was built "
                               "against TensorFlow 2.0.0, and this is TensorFlow "), p.stdout
    assert "rebuild it ('make setup'" in lines[0], p.stdout
    assert lines[1:] == [f"size 1 {pkg / 'libqel_MDR_ops.so'}"], p.stdout
