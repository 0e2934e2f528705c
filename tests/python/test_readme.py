"""The README runs as written: its quick start through the launcher as a user
types it, every Python block under mpirun or the elastic launcher, and every
message it quotes appears in a real run."""
import os
import re
import shlex
import subprocess
import sys

from conftest import ROOT

README = (ROOT / "README.md").read_text()

# Blocks no test runs, and why: (section, first words of the block) -> reason.
NOT_RUN = {
    ("make setup", "make setup"): "installs Debian packages and .venv: the set-up that make test runs first",
    ("Into your own environment with pip", "pip install"):
        "installs into the environment that runs the tests; test_package.py installs the package "
        "with pip into a folder",
    ("After a TensorFlow upgrade", "make setup"): "rebuilds the build the tests use; test_package.py "
        "refuses a library built against another TensorFlow",
    ("Several hosts", ".venv/bin/python -m qel_tensorflow.run -np 4 -H host1"):
        "needs several hosts with ssh; test_hosts.py runs jobs across network-namespace hosts",
    ("Slurm", "srun --mpi=pmix"): "needs a Slurm cluster",
}


def blocks():
    """(section heading, language, text) of every fenced block, in order."""
    found, section = [], None
    for m in re.finditer(r"^(#{2,3}) (.+)$|^```(\w*)\n([\s\S]*?)^```$", README, re.M):
        if m.group(1):
            section = m.group(2)
        else:
            found.append((section, m.group(3), m.group(4)))
    return found


def block(section, language):
    """The one block of that language in that section."""
    texts = [t for s, lang, t in blocks() if s == section and lang == language]
    assert len(texts) == 1, (section, language, texts)
    return texts[0]


# Sections whose blocks the tests below run or compare, by language.
RUN = {
    "Quick start": {"python", "sh", "text"},
    "Keras fit": {"python"},
    "XLA (jit_compile)": {"text"},
    "An application that owns MPI": {"python"},
    "Sharded optimizer state": {"python"},  # test_sharded.py
    "Process sets and Adasum": {"python"},  # test_process_sets.py
    "GPUs": {"python"},  # on the CPU: no GPU is listed
    "The launcher": {"sh"},
    "Plain mpirun": {"sh"},
    "Elastic training": {"python", "sh"},
    "A hang": {"text"},
    "A named mismatch error": {"text"},
    "A process that left": {"text"},
}


def test_every_block_is_run_or_left_out_with_a_reason():
    for section, language, text in blocks():
        if language in RUN.get(section, ()):
            continue
        reasons = [r for (s, start), r in NOT_RUN.items() if s == section and text.startswith(start)]
        assert reasons, f"a {language!r} block under {section!r} that no test runs:\n{text}"


def pattern(quoted):
    """A quoted line as a regular expression: any number where it has one,
    any host for <host>, any text in [...]."""
    p = re.escape(quoted)
    p = p.replace(re.escape("<host>"), r"\S+").replace(re.escape("[...]"), r"\[[^\]]*\]")
    return re.sub(r"\d+", r"\\d+", p)


def run(command, cwd, timeout=600, env=None):
    """A command line of the README, run as typed in a clone whose .venv is
    this Python's environment."""
    (cwd / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    e = dict(os.environ, CUDA_VISIBLE_DEVICES="", **(env or {}))
    # Unbuffered, print() writes a line and its newline apart, and mpirun may
    # put the other process's line between them.
    e.pop("PYTHONUNBUFFERED", None)
    return subprocess.run(shlex.split(command, comments=True), capture_output=True, text=True,
                          timeout=timeout, env=e, cwd=cwd)


def test_quick_start_through_the_launcher_as_written(tmp_path):
    (tmp_path / "train.py").write_text(block("Quick start", "python"))
    p = run(block("Quick start", "sh"), tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    # The lines the README shows, in any order; the launcher's line with the
    # clone's path, -x of the environment's variables, and root's flag only as root.
    lines = p.stdout.splitlines()
    expected = block("Quick start", "text").splitlines()
    assert len(lines) == len(expected), p.stdout
    launcher = pattern(expected[0]).replace(re.escape("--allow-run-as-root "), "(--allow-run-as-root )?")
    launcher = launcher.replace(re.escape("/home/me/qel-tensorflow/"), r"(-x \S+ )*\S*/")
    assert re.fullmatch(launcher, lines[0]), (expected[0], lines[0])
    assert ("--allow-run-as-root" in lines[0]) == (os.geteuid() == 0), lines[0]
    assert sorted(re.sub(r"loss \S+", "", l) for l in lines[1:]) == \
        sorted(re.sub(r"loss \S+", "", l) for l in expected[1:]), p.stdout
    assert all(re.fullmatch(pattern(e), l) for e, l in zip(sorted(expected[1:]), sorted(lines[1:]))), p.stdout
    assert len({l.split("loss ")[1] for l in lines[1:]}) == 1, p.stdout  # the same on both

    # The launcher's --dry-run line, as the README writes it.
    p = subprocess.run(shlex.split(block("The launcher", "sh"), comments=True), capture_output=True,
                       text=True, timeout=300, cwd=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.startswith("qel_tensorflow.run: mpirun -np 2 ") and \
        p.stdout.strip().endswith(" train.py"), p.stdout


def test_python_blocks_run_under_plain_mpirun(tmp_path):
    """The application that owns MPI (first: it imports mpi4py before the
    package), the GPU preamble and the Keras fit script, in one program run
    with the README's mpirun line (root: allowed through the environment)."""
    program = [block("An application that owns MPI", "python"), block("GPUs", "python"),
               block("Keras fit", "python")]
    (tmp_path / "train.py").write_text("\n".join(program))
    p = run(block("Plain mpirun", "sh"), tmp_path, env={"OMPI_ALLOW_RUN_AS_ROOT": "1",
                                                        "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"})
    assert p.returncode == 0, p.stdout + p.stderr
    for r in range(2):
        assert f"MPI rank {r}: job rank {r} of 2" in p.stdout, p.stdout
    assert p.stdout.count("Epoch 3/3") == 1, p.stdout  # verbose on rank 0 only
    assert (tmp_path / "model.keras").exists()


def test_elastic_example_runs_under_the_elastic_launcher(tmp_path):
    (tmp_path / "train.py").write_text(block("Elastic training", "python"))
    p = run(block("Elastic training", "sh"), tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "-x QEL_ELASTIC_JOB" in p.stdout.splitlines()[0], p.stdout
    for r in range(2):
        assert f"process {r} of 2: 8 batches" in p.stdout, p.stdout


def test_quoted_messages_come_from_real_runs(job):
    errors = job(2, "readme_job.py", "errors", timeout=300)
    assert errors.returncode != 0, errors
    assert errors.count("later collectives pair: 2.0") == 2, errors
    stall = job(2, "readme_job.py", "stall", env={"QEL_STALL_SECONDS": "1",
                                                  "QEL_STALL_ABORT_SECONDS": "3"}, timeout=300)
    assert stall.returncode != 0, stall
    for j in (errors, stall):
        assert "NOT REFUSED" not in j.output and "NOT ENDED" not in j.output, j
    output = errors.output + stall.output
    quoted = [l for s, lang, t in blocks() if lang == "text" and s != "Quick start"
              for l in t.splitlines()]
    assert len(quoted) == 6, quoted
    for line in quoted:
        assert re.search(pattern(line), output), (line, output[-6000:])
