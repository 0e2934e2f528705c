"""Elastic training: commits that outlive the processes, and the launcher
that starts the job again after a failure.  The jobs run under the elastic
launcher on this machine (the case of a host that goes away and comes back
is in test_hosts.py); the checks of commit files and discovery output run
in this process."""
import contextlib
import os
import re
import shlex
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import JOBS, MPIRUN, ROOT
from qel_tensorflow import _settings, run
from qel_tensorflow.elastic import _discovery, _store

TRANSPORTS = shlex.join(MPIRUN[MPIRUN.index("--mca"):])
RESUMED = r"(\d) processes resume from commit (\d+)-(\d+) \(held by process \d\): (.*)"


def launch(*args, env=None, wrap=()):
    """The elastic launcher, with this machine's test transports (env: more
    variables; wrap: a command that runs the launcher as its arguments)."""
    e = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
             PYTHONUNBUFFERED="1", CUDA_VISIBLE_DEVICES="", TF_CPP_MIN_LOG_LEVEL="1",
             TF_ENABLE_ONEDNN_OPTS="0", **(env or {}))
    return subprocess.Popen([*wrap, sys.executable, "-m", "qel_tensorflow.run", "--mpi-args",
                             TRANSPORTS, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=e)


def finish(proc, timeout=300):
    """The launcher's status and output; past the timeout it is stopped (it
    ends its mpirun job) and the test fails."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, _ = proc.communicate()
        pytest.fail(f"the launcher did not end within {timeout} s:\n{out[-6000:]}")
    return proc.returncode, out


def resumed(out):
    """(processes, counters) of every resume, in order."""
    return [(int(n), counters) for n, _, _, counters in re.findall(RESUMED, out)]


def started(out):
    """The -H of every mpirun job the launcher started."""
    return re.findall(r"qel_tensorflow.run: mpirun -np \d+ .*?-H (\S+)", out)


# Commit files.

def arrays():
    return [np.arange(10, dtype=np.float32), np.array(7, dtype=np.int64),
            np.zeros((3, 0), np.float64), np.arange(5, dtype=np.uint8)]


@pytest.fixture
def store(tmp_path):
    return _store.HostStore("ab12" * 4, str(tmp_path), writer=True, host="h1")


def test_commits_are_published_whole_and_older_ones_recycled(store):
    for sequence in (1, 2, 3):
        store.write((0, sequence), b"manifest %d" % sequence, arrays())
    assert sorted(os.listdir(store.dir)) == ["commit-0-3", "spare"]
    assert oct(os.stat(store.job_dir).st_mode & 0o777) == "0o700"
    with store.newest() as c:
        assert c.commit_id == (0, 3) and c.manifest == b"manifest 3"
        for got, want in zip(c.arrays, arrays()):
            assert got.tobytes() == want.tobytes()
    # A writer that fails halfway leaves no commit, and removes its spare.
    copy = _store._as_bytes
    try:
        _store._as_bytes = lambda a: (_ for _ in ()).throw(OSError("disk gone"))
        with pytest.raises(OSError):
            store.write((0, 4), b"manifest 4", arrays())
    finally:
        _store._as_bytes = copy
    assert sorted(os.listdir(store.dir)) == ["commit-0-3"]
    with store.newest() as c:
        assert c.commit_id == (0, 3)
    # A later job's writer: commits of the same job on this host, newest first.
    later = _store.HostStore(store.job, os.path.dirname(store.job_dir), writer=True, host="h1")
    later.write((1, 4), b"manifest 5", arrays())
    assert sorted(os.listdir(store.dir)) == ["commit-1-4", "spare"]


def corrupt(path, how):
    data = bytearray(open(path, "rb").read())
    if how == "payload byte":
        data[-8] ^= 1  # the first byte of the last array
    elif how == "truncated":
        data = data[:len(data) - 16]
    elif how == "other job":
        data[16] ^= 1
    elif how == "header only":
        data = data[:100]
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("how, reason", [
    ("payload byte", "wrong checksum"),
    ("truncated", "do not fit"),
    ("other job", "another job or commit"),
    ("header only", "shorter than a header"),
    ("renamed", "another job or commit"),
])
def test_a_damaged_commit_is_passed_over(store, capsys, how, reason):
    store.write((0, 1), b"first", arrays())
    store.write((0, 2), b"second", arrays())
    newest = os.path.join(store.dir, "commit-0-2")
    if how == "renamed":
        os.rename(newest, os.path.join(store.dir, "commit-0-9"))
    else:
        os.rename(os.path.join(store.dir, "spare"), os.path.join(store.dir, "commit-0-1"))
        corrupt(newest, how)
    c = store.newest()
    assert reason in capsys.readouterr().err
    if how == "renamed":
        assert c is None
    else:
        with c:
            assert c.commit_id == (0, 1) and c.manifest == b"first"


@pytest.mark.parametrize("damage", ["mode 0755", "other owner", "symlink"])
def test_commits_are_neither_kept_nor_read_outside_a_private_directory(store, tmp_path, damage):
    store.write((0, 1), b"m", arrays())
    if damage == "mode 0755":
        os.chmod(store.dir, 0o755)
    elif damage == "other owner":
        os.chown(store.job_dir, 65534, 65534)
    else:
        real = store.job_dir + ".real"
        os.rename(store.job_dir, real)
        os.symlink(real, store.job_dir)
    with pytest.raises(PermissionError):
        store.newest()
    fresh = _store.HostStore(store.job, str(tmp_path), writer=True, host="h1")
    with pytest.raises(PermissionError):
        fresh.write((0, 2), b"m", arrays())


# The settings the launcher passes (and QEL_ELASTIC_COMMIT_DIR, or its older
# name QEL_ELASTIC_DIR): a value that cannot be used gives one warning and
# the default.

@pytest.mark.parametrize("environ, want, warning", [
    ({"QEL_ELASTIC_JOB": "ab12" * 4, "QEL_ELASTIC_RESETS": "2", "QEL_ELASTIC_DIR": "/tmp/x/"},
     ("ab12" * 4, 2, "/tmp/x"), None),
    ({"QEL_ELASTIC_COMMIT_DIR": "/tmp/y/"}, (None, 0, "/tmp/y"), None),
    ({"QEL_ELASTIC_COMMIT_DIR": "/tmp/y", "QEL_ELASTIC_DIR": "/tmp/y"}, (None, 0, "/tmp/y"), None),
    ({"QEL_ELASTIC_COMMIT_DIR": "/tmp/y", "QEL_ELASTIC_DIR": "/tmp/x"}, (None, 0, "/tmp/y"),
     "QEL_ELASTIC_DIR='/tmp/x' is the older name of QEL_ELASTIC_COMMIT_DIR, which is set too: "
     "QEL_ELASTIC_COMMIT_DIR='/tmp/y' is used"),
    ({"QEL_ELASTIC_JOB": "../etc"}, (None, 0, "/dev/shm"), "is not a job id"),
    ({"QEL_ELASTIC_RESETS": "-1"}, (None, 0, "/dev/shm"), "is not a count"),
    ({"QEL_ELASTIC_DIR": "commits"}, (None, 0, "/dev/shm"),
     "QEL_ELASTIC_DIR='commits' is not an absolute path"),
    ({"QEL_ELASTIC_COMMIT_DIR": "commits"}, (None, 0, "/dev/shm"),
     "QEL_ELASTIC_COMMIT_DIR='commits' is not an absolute path"),
])
def test_elastic_settings(capsys, environ, want, warning):
    got = _settings.elastic(environ)
    assert (got.job, got.resets, got.base_dir) == want
    err = capsys.readouterr().err
    assert (warning in err) if warning else not err, err


# Host discovery output.

@pytest.mark.parametrize("line, hosts, problem", [
    ("h1:2", [("h1", 2)], None),
    ("node-7.example.com", [("node-7.example.com", 3)], None),
    ("10.77.0.2:1", [("10.77.0.2", 1)], None),
    ("-oProxyCommand=x:1", [], "is not host or host:slots"),
    ("h1;reboot:1", [], "is not host or host:slots"),
    ("h1 :1", [], "is not host or host:slots"),
    ("h1:0", [], "slots must be 1 to 4096"),
    ("h1:99999", [], "is not host or host:slots"),
    ("h1:two", [], "is not host or host:slots"),
    ("# a comment", [], None),
])
def test_discovery_lines(line, hosts, problem):
    got, problems = _discovery.parse_hosts([line], 3)
    assert got == hosts
    assert (problems[0] if problems else None) is None if problem is None else \
        problem in problems[0]


def within(call, seconds):
    """call()'s result; the test fails if it is still waiting after seconds."""
    result = []
    thread = threading.Thread(target=lambda: result.append(call()), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still waiting after {seconds} s"
    return result[0]


def test_discovery_script_failures_keep_the_hosts(tmp_path, monkeypatch):
    """A script that fails, hangs, prints no host line or leaves a process
    (in a session of its own) holding its output open: one warning, and
    None (the hosts stay as they were) within the script's timeout."""
    monkeypatch.setattr(_discovery, "SCRIPT_TIMEOUT", 1.0)
    said = []
    script = tmp_path / "discover"
    held = tmp_path / "held"
    d = _discovery.Discovery(str(script), 1, said.append)
    try:
        for body, hosts, words in [
            ("echo h1:2; echo h1:3; echo 'bad host:1'", [("h1", 2)], "listed again"),
            ("echo broken >&2; exit 3", None, "ended with status 3 'broken'"),
            ("exec sleep 30", None, "did not finish within 1 s"),
            ("", None, "printed no host line (its first line: '')"),
            ("echo; echo 'Error: cluster API unreachable'; echo 'h1 :2'", None,
             "printed no host line (its first line: 'Error: cluster API unreachable')"),
            (f"echo h1:2; setsid sh -c 'echo $$ >{held}; exec sleep 300' &", None,
             "ended, but a process that it started held its output open for 1 s"),
        ]:
            script.write_text("#!/bin/sh\n" + body + "\n")
            script.chmod(0o700)
            assert within(d.hosts, 60) == hosts, said
            want = f"{script} {words}; the hosts stay as they were" if hosts is None else words
            assert sum(want in s for s in said) == 1, said
    finally:
        if held.exists():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(held.read_text()), signal.SIGKILL)
    script.chmod(0o600)
    assert d.hosts() is None and "cannot be run" in said[-1]


# Jobs under the launcher.

def commit_dirs():
    """This user's commit folders on the host (other jobs may have theirs)."""
    return {d for d in os.listdir(_settings.elastic().base_dir)
            if d.startswith(f"qel-elastic-{os.geteuid()}-")}


def test_seeded_training_survives_a_kill_and_a_failed_commit_bit_for_bit(tmp_path):
    """Three elastic jobs of the same seeded program at the same time:
    without faults; on one host, rank 1 dies after a step, before its
    commit, and later rank 0 (the writer of the host's commits) dies halfway
    through writing one; with every process a host of its own, rank 0 dies
    halfway through a commit that rank 1 completes on its host.  All end
    with the same weights, bit for bit."""
    runs = {"reference": [], "faults": ["--kill-at", "1:2", "--fail-commit-at", "2:3"],
            "hosts": ["--host-per-rank", "--fail-commit-at", "1:2"]}
    before = commit_dirs()
    procs = {}
    for name, faults in runs.items():
        marks = tmp_path / name
        marks.mkdir()
        procs[name] = launch("-np", 2, "--min-np", 2, "-H", "localhost:2", "--host-cooldown", 0,
                             JOBS / "elastic_job.py", "--out", tmp_path / f"{name}.npz",
                             "--marks", marks, *faults)
    outs = {}
    for name, proc in procs.items():
        status, outs[name] = finish(proc)
        assert status == 0, (name, outs[name])
        out = outs[name]
        assert out.count("SAME WEIGHTS") == 2 and out.count("RESTORED rank") == 2, (name, out)
    out = outs["faults"]
    assert "exited on signal 9" in out and out.count("restarting from the last commit") == 2, out
    # The kill came after every process had finished the step of batch 2,
    # so rank 0 committed it; the failed commit was that of batch 3 of
    # epoch 2: the restart takes the commit before it.
    assert resumed(out) == [(2, "epoch=1, batch=3"), (2, "epoch=2, batch=3")], out
    assert "RESET size=2 epoch=2 batch=3" in out, out
    # Rank 1's host holds the newest commit, which rank 0's lacks.
    assert re.search(r"2 processes resume from commit 0-\d+ \(held by process 1\): "
                     r"epoch=1, batch=3", outs["hosts"]), outs["hosts"]
    assert not commit_dirs() - before, "commits left behind"
    reference = np.load(tmp_path / "reference.npz")
    assert len(reference.files) == 15
    for name in ("faults", "hosts"):
        weights = np.load(tmp_path / f"{name}.npz")
        for key in reference.files:
            assert reference[key].tobytes() == weights[key].tobytes(), (name, key)


EXAMPLES = [
    ("elastic_train.py", ["--batches", 60], "batch=25", "Trained 60 batches"),
    ("elastic_keras.py", ["--epochs", 3], "epoch=1,batch=3", "Trained 3 epochs"),
]


def test_examples_resume_after_a_sigkill(tmp_path):
    """The examples (a custom loop that commits after every batch; Keras fit
    with CommitStateCallback), as two elastic jobs at the same time: rank 1
    is killed just before a commit mid-epoch and each job resumes from the
    commit of rank 0."""
    procs = [launch("-np", 2, "--min-np", 1, "--max-np", 2, "-H", "localhost:2",
                    JOBS / "elastic_kill.py", tmp_path / example, 1, at,
                    ROOT / "examples" / example, *args)
             for example, args, at, _ in EXAMPLES]
    for proc, (example, _, at, done) in zip(procs, EXAMPLES):
        status, out = finish(proc)
        assert status == 0, (example, out)
        assert "exited on signal 9" in out and done in out, (example, out)
        assert [c.replace(" ", "") for _, c in resumed(out)] == [at], (example, out)


def test_limits_end_the_job_with_their_line(tmp_path):
    """--reset-limit (a host that fails twice in a row is left out for its
    cool-down meanwhile), --min-np and --elastic-timeout, and an exception
    of the program: each ends the job with status 1 and its line."""
    def discovery(name, text):
        script = tmp_path / name
        script.write_text(f"#!/bin/sh\nprintf '{text}'\n")
        script.chmod(0o700)
        return script

    before = commit_dirs()
    jobs = {
        "reset": launch("-np", 2, "--min-np", 2, "-H", "localhost:2", "--reset-limit", 2,
                        "--host-cooldown", 0.5, JOBS / "elastic_die.py", "kill"),
        "min-np": launch("-np", 2, "--min-np", 2, "--elastic-timeout", 2,
                         "--host-discovery-script", discovery("one", "localhost:1\\n"),
                         JOBS / "elastic_die.py", "kill"),
        "timeout": launch("-np", 2, "--elastic-timeout", 2,
                          "--host-discovery-script", discovery("none", ""),
                          JOBS / "elastic_die.py", "kill"),
        "raise": launch("-np", 2, "--min-np", 1, "-H", "localhost:2",
                        JOBS / "elastic_die.py", "raise"),
    }
    ends = {
        "reset": "the job failed (mpirun status 137, host localhost); --reset-limit 2 reached "
                 "after 2 resets: ending the job",
        "min-np": "the available hosts take 1 processes, fewer than --min-np 2, for "
                  "--elastic-timeout 2 s: ending the job",
        "timeout": "no host available within --elastic-timeout 2 s: ending the job",
        "raise": "the program raised an exception (see above): ending the job, a restart "
                 "would repeat it",
    }
    for name, proc in jobs.items():
        status, out = finish(proc)
        assert status == 1, (name, out)
        assert out.splitlines()[-1] == f"qel_tensorflow.run: {ends[name]}", (name, out)
        if name == "reset":
            assert len(started(out)) == 3, out
            assert "host localhost failed 2 times in a row: left out for 0.5 s" in out, out
        if name == "raise":
            assert len(started(out)) == 1 and "ValueError: elastic_die" in out, out
    assert not commit_dirs() - before, "commits left behind"


# Faults of the surroundings: a failure that names no host, a commit
# folder too small.

STAND_IN_MPIRUN = """#!/bin/sh
echo "STAND-IN MPIRUN STARTED $(date +%s.%N)"
echo "ORTE was unable to reliably start one or more daemons." >&2
exit 1
"""


def test_a_failure_that_blames_no_host_waits_longer_each_time_and_cools_every_host(tmp_path):
    """A stand-in mpirun that fails naming no process or host (as when ssh
    cannot start a daemon): each restart says so and waits a pause that
    doubles, both hosts cool down after two such failures, and the reset
    limit ends the job (100 restarts unless --reset-limit says otherwise)."""
    assert run.parse_args(["-np", "2", "--min-np", "1", "-H", "localhost:2",
                           "x.py"]).reset_limit == 100
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "mpirun").write_text(STAND_IN_MPIRUN)
    (bin_dir / "mpirun").chmod(0o700)
    proc = launch("-np", 2, "-H", "localhost:1,127.0.0.1:1", "--reset-limit", 3,
                  "--host-cooldown", 0.5, JOBS / "elastic_die.py", "kill",
                  env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    status, out = finish(proc, timeout=120)
    assert status == 1, out
    why = "the job failed (mpirun status 1, no process or host was blamed)"
    restarts = re.findall(rf"qel_tensorflow.run: {re.escape(why)}: restarting from the last "
                          r"commit in (\S+) s \(reset (\d+)\)\n", out)
    assert restarts == [("1", "1"), ("2", "2"), ("4", "3")], out
    assert out.splitlines()[-1] == \
        f"qel_tensorflow.run: {why}; --reset-limit 3 reached after 3 resets: ending the job", out
    for host in ("localhost", "127.0.0.1"):
        assert f"host {host} failed 2 times in a row: left out for 0.5 s" in out, out
    starts = [float(t) for t in re.findall(r"STAND-IN MPIRUN STARTED (\S+)", out)]
    assert len(starts) == 4, out
    for (pause, _), before, after in zip(restarts, starts, starts[1:]):
        assert after - before >= float(pause), out


def in_small_tmpfs(folder):
    """A command prefix that runs its arguments in a mount namespace of its
    own with a 1 MiB tmpfs on folder, then prints a LEFT line for every
    file left there."""
    folder.mkdir()
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'd=$1; shift; mount -t tmpfs -o size=1m qel-test "$d" || exit 99; "$@"; s=$?; '
            'find "$d" -type f -printf "LEFT %P\\n"; exit $s', "sh", str(folder)]


def test_commits_that_do_not_fit_are_an_error_that_says_what_is_needed(tmp_path):
    """A 1 MiB tmpfs as the commit folder: the host's writer reserves a
    commit's space before it writes, so a commit that does not fit is an
    exception (not SIGBUS) naming the room needed and free and the setting
    of the folder, and leaves no file; a state whose two copies do not fit
    fails at its first commit, and under the launcher the job ends there."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace here (unshare -m needs root)")
    folder = tmp_path / "small"
    p = subprocess.run([*in_small_tmpfs(folder), sys.executable, str(JOBS / "commit_space.py"),
                        str(folder)], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    advice = (f"are free there; set QEL_ELASTIC_COMMIT_DIR to a folder with room on every host "
              f"(a local disk), or give {folder} more room")
    no_room = f"qel_tensorflow.elastic: no room for this state's commits in {folder}: "
    assert re.search(re.escape(f"first: commit 1 failed: {no_room}two copies of ") +
                     r"60\d KiB \(the commit and its spare\) need 1.2 MiB more and 1.0 MiB " +
                     re.escape(advice), out), out
    assert "first: files (none); newest None" in out, out
    assert re.search(re.escape(f"grown: commit 3 failed: {no_room}a commit of ") +
                     r"80\d KiB needs 4\d\d KiB more and 4\d\d KiB " + re.escape(advice), out), out
    assert re.search(r"grown: files qel-elastic-\d+-g+/h1/commit-0-2; newest \(0, 2\)\n", out), out
    assert out.count("LEFT ") == 1, out

    folder = tmp_path / "job"
    status, out = finish(launch("-np", 2, "--min-np", 2, "-H", "localhost:2",
                                JOBS / "elastic_die.py", "big", 600 * 1024,
                                env={"QEL_ELASTIC_COMMIT_DIR": str(folder)},
                                wrap=in_small_tmpfs(folder)))
    assert status == 1, out
    assert f"CommitSpaceError: qel_tensorflow.elastic: no room for this state's commits in " \
           f"{folder}: two copies of 60" in out, out
    assert out.splitlines()[-1] == "qel_tensorflow.run: the program raised an exception (see " \
                                   "above): ending the job, a restart would repeat it", out
    assert "LEFT " not in out and "signal" not in out, out
