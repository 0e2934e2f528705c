"""Commits of a host's writer into a small commit folder (the test mounts a
1 MiB tmpfs there): a state whose two copies do not fit fails at its first
commit; a commit that grows past the room left fails, and the commit before
it stays.  Each prints its error, the files left and the newest commit.

    commit_space.py FOLDER
"""
import os
import sys

import linebuf  # noqa: F401  (one write per printed line)
import numpy as np

from qel_tensorflow.elastic import _store

KIB = 1024
base = sys.argv[1]


def files():
    return sorted(os.path.relpath(os.path.join(d, f), base)
                  for d, _, names in os.walk(base) for f in names)


for case, sizes in (("first", [600 * KIB]), ("grown", [300 * KIB, 300 * KIB, 800 * KIB])):
    store = _store.HostStore(case[0] * 16, base, writer=True, host="h1")
    for sequence, n in enumerate(sizes, 1):
        try:
            store.write((0, sequence), b"m", [np.ones(n, np.uint8)])
        except _store.CommitSpaceError as e:
            print(f"{case}: commit {sequence} failed: {e}")
            break
    newest = store.newest()
    print(f"{case}: files {' '.join(files()) or '(none)'}; newest "
          f"{newest.commit_id if newest else None}")
    if newest:
        newest.close()
