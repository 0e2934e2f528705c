"""The package's settings from the environment, read here and nowhere else.

Each has a default and a row in the README's settings table.  The launcher
sets QEL_ELASTIC_JOB and QEL_ELASTIC_RESETS for the processes it starts; a
user sets QEL_ELASTIC_COMMIT_DIR (QEL_ELASTIC_DIR is its older name).
"""
import collections
import os
import re
import sys
import tempfile

ElasticSettings = collections.namedtuple("ElasticSettings", "job resets base_dir")

JOB_ID = re.compile(r"[0-9a-f]{8,64}")
DEFAULT_BASE_DIR = "/dev/shm"
COMMIT_DIR = "QEL_ELASTIC_COMMIT_DIR"
OLD_COMMIT_DIR = "QEL_ELASTIC_DIR"

_told = set()
_elastic = None


def _warn(message):
    if message not in _told:
        _told.add(message)
        print(f"qel_tensorflow: {message}", file=sys.stderr, flush=True)


def elastic(environ=None):
    """Settings of elastic training, read from the environment once
    (environ=None), or from a given mapping as it is.

    job: the launcher's id of this elastic job (None outside the elastic
      launcher: commits then stay in the process's memory);
    resets: how many times the launcher has restarted the job before this
      start (0 at the first start);
    base_dir: where each host keeps the job's commits (a tmpfs: they must
      outlive the processes, not the host), from QEL_ELASTIC_COMMIT_DIR or
      its older name QEL_ELASTIC_DIR."""
    global _elastic
    if environ is None:
        if _elastic is None:
            _elastic = elastic(os.environ)
        return _elastic
    job = environ.get("QEL_ELASTIC_JOB") or None
    if job is not None and not JOB_ID.fullmatch(job):
        _warn(f"QEL_ELASTIC_JOB={job!r} is not a job id of the launcher (8 to 64 hex digits); "
              "ignored: commits stay in memory")
        job = None
    resets = 0
    text = environ.get("QEL_ELASTIC_RESETS")
    if text is not None:
        if text.strip().isdigit():
            resets = int(text)
        else:
            _warn(f"QEL_ELASTIC_RESETS={text!r} is not a count; 0 is used")
    name, base_dir = COMMIT_DIR, environ.get(COMMIT_DIR)
    older = environ.get(OLD_COMMIT_DIR)
    if not base_dir and older:
        name, base_dir = OLD_COMMIT_DIR, older
    elif base_dir and older and older != base_dir:
        _warn(f"{OLD_COMMIT_DIR}={older!r} is the older name of {COMMIT_DIR}, which is set too: "
              f"{COMMIT_DIR}={base_dir!r} is used")
    base_dir = base_dir or DEFAULT_BASE_DIR
    if not os.path.isabs(base_dir):
        _warn(f"{name}={base_dir!r} is not an absolute path; {DEFAULT_BASE_DIR} is used")
        base_dir = DEFAULT_BASE_DIR
    if base_dir == DEFAULT_BASE_DIR and not os.path.isdir(base_dir):
        base_dir = tempfile.gettempdir()
        _warn(f"{DEFAULT_BASE_DIR} does not exist; commits are kept in {base_dir}")
    return ElasticSettings(job, resets, os.path.normpath(base_dir))
