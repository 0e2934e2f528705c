"""Imported first by the job scripts.

Under PYTHONUNBUFFERED, print() writes its text and its newline in two
writes, and mpirun may put another rank's output between them, joining two
ranks' lines. Line buffering makes every printed line a single write.

It also puts this checkout's package ahead of an installed one (another
checkout's editable install, say), after the folders on PYTHONPATH (a test
of the pip-installed package names its folder there)."""
import os
import sys

sys.stdout.reconfigure(line_buffering=True, write_through=False)

_PACKAGE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "..", "python"))
_given = len([p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
if _PACKAGE not in sys.path[:_given + 1]:
    sys.path.insert(1 + _given, _PACKAGE)
