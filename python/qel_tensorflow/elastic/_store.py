"""Where commits are kept.

Under the elastic launcher one process per host (local rank 0) writes each
commit into a directory private to the job and the user, on a tmpfs
(QEL_ELASTIC_COMMIT_DIR, default /dev/shm), so that a commit outlives the
processes without any shared filesystem:

    <base>/qel-elastic-<uid>-<job>/<host>/commit-<generation>-<sequence>
                                         /spare

A commit is written into `spare`, the file of the commit before the
previous one, which stays mapped so that its pages are reused and writing
costs about one memcpy; it is published by renaming it to its commit name,
and only then does the previous commit become the next spare.  A file's
space is reserved before it is written (a mapping of a file the tmpfs
cannot back would end the process with SIGBUS), and the writer's first
commit checks that both files fit: a commit that does not fit is a
CommitSpaceError and removes its spare.  A process that dies while writing
leaves a spare, never a commit that a restart could pick.  A commit file is
a header (magic, version, job, commit id, sizes, checksum), a table of the
arrays' sizes, a manifest (pickled by the state) and the arrays; a reader
checks all of it before it uses any of it, and only reads files of this
job's own directory.

Outside the launcher, commits stay in the process's memory.
"""
import contextlib
import errno
import fcntl
import mmap
import os
import re
import socket
import stat
import struct
import sys

import numpy as np

from .. import _settings
from ._protocol import job_directory

MAGIC = b"QELSTATE"
VERSION = 1
# magic, version, job id, generation, sequence, arrays, manifest bytes,
# payload bytes (from HEADER_BYTES to the end), checksum of the payload
HEADER = struct.Struct("<8sI4x64sqqQQQQ")
HEADER_BYTES = 4096
ALIGN = 64
SPARE = "spare"
COMMIT_NAME = re.compile(r"commit-(\d{1,18})-(\d{1,18})")
HOST_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,252}")


class CorruptCommit(Exception):
    """A commit file that fails a check; it is never used."""


class CommitSpaceError(RuntimeError):
    """The commit folder has no room for the state's commits."""


def commit_name(commit_id):
    return "commit-%d-%d" % commit_id


def _align(n, to):
    return (n + to - 1) // to * to


def _layout(sizes, manifest_len):
    """Offsets of the manifest and of each array, and the end of the file."""
    manifest_at = HEADER_BYTES + 8 * len(sizes)
    offset = manifest_at + manifest_len
    offsets = []
    for n in sizes:
        offset = _align(offset, ALIGN)
        offsets.append(offset)
        offset += n
    return manifest_at, offsets, _align(offset, 8)


def _checksum(view, end):
    """Sum of the payload's 64-bit words, modulo 2**64."""
    return int(view[HEADER_BYTES:end].view("<u8").sum(dtype=np.uint64))


def _size(n):
    return f"{n / 2**20:.1f} MiB" if n >= 2**20 else f"{(n + 1023) // 1024} KiB"


def _as_bytes(array):
    return np.ascontiguousarray(array).reshape(-1).view(np.uint8)


def private_directory(path, create):
    """Check that path is a directory of this user that no one else can
    read or write (making it first with create); False if it does not
    exist and create is not set."""
    if create:
        try:
            os.mkdir(path, 0o700)
            os.chmod(path, 0o700)
        except FileExistsError:
            pass
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    if not stat.S_ISDIR(st.st_mode):
        raise PermissionError(f"qel_tensorflow.elastic: {path} is not a directory; commits are "
                              "only kept in a directory private to the job")
    if st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise PermissionError(f"qel_tensorflow.elastic: {path} belongs to another user or is open "
                              "to other users (it must be mode 0700 and this user's); commits are "
                              "not kept or read there")
    return True


@contextlib.contextmanager
def _locked(fd, how):
    fcntl.flock(fd, how)
    try:
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)


def _open_own_file(path, flags):
    fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        raise CorruptCommit(f"{path} is not a file of this user")
    return fd, st.st_size


class Commit:
    """A commit read back: its id, its manifest (bytes) and its arrays
    (bytes, as numpy uint8 arrays).  The arrays of a commit file are views
    of the file: use them before close()."""

    def __init__(self, commit_id, manifest, arrays, close=None):
        self.commit_id = commit_id
        self.manifest = manifest
        self.arrays = arrays
        self._close = close

    def close(self):
        self.arrays = None
        if self._close is not None:
            self._close()
            self._close = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_commit(path, job, commit_id):
    """The commit file at path, after checking its header, sizes and
    checksum against this job and the commit id of its name; CorruptCommit
    otherwise."""
    try:
        fd, size = _open_own_file(path, os.O_RDONLY)
    except OSError as e:
        raise CorruptCommit(f"{path}: {e.strerror}") from None
    mm = None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        if size < HEADER_BYTES:
            raise CorruptCommit(f"{path}: {size} bytes, shorter than a header")
        mm = mmap.mmap(fd, size, prot=mmap.PROT_READ)
        view = np.frombuffer(mm, np.uint8)
        (magic, version, job_field, generation, sequence, count, manifest_len, payload,
         checksum) = HEADER.unpack_from(mm, 0)
        if magic != MAGIC or version != VERSION:
            raise CorruptCommit(f"{path}: not a commit file of this version")
        if job_field.rstrip(b"\0") != job.encode() or (generation, sequence) != commit_id:
            raise CorruptCommit(f"{path}: the header names another job or commit")
        end = HEADER_BYTES + payload
        if end > size or payload % 8 or 8 * count > payload:
            raise CorruptCommit(f"{path}: the header's sizes do not fit a file of {size} bytes")
        sizes = [int(n) for n in view[HEADER_BYTES:HEADER_BYTES + 8 * count].view("<u8")]
        manifest_at, offsets, expected_end = _layout(sizes, manifest_len)
        if expected_end != end:
            raise CorruptCommit(f"{path}: the sizes of its parts do not add up")
        if _checksum(view, end) != checksum:
            raise CorruptCommit(f"{path}: wrong checksum")
        manifest = bytes(view[manifest_at:manifest_at + manifest_len])
        arrays = [view[o:o + n] for o, n in zip(offsets, sizes)]
    except BaseException:
        view = None
        if mm is not None:
            mm.close()
        os.close(fd)
        raise

    def close():
        try:
            mm.close()
        except BufferError:  # a view is still held: the mapping goes with it
            pass
        os.close(fd)

    return Commit(commit_id, manifest, arrays, close)


class _MappedFile:
    """A file that stays open and mapped: pages written once are reused."""

    def __init__(self, path, fd, size):
        self.path, self.fd, self.size = path, fd, size
        self.reserved = 0
        self.mm = self.view = None
        if size:
            self._map()

    def _map(self):
        self.view = None
        if self.mm is not None:
            self.mm.close()
        self.mm = mmap.mmap(self.fd, self.size)
        self.view = np.frombuffer(self.mm, np.uint8)

    def ensure(self, size, no_room):
        """Reserve size bytes (no_room(size) is raised when they do not fit)
        and map them."""
        if size > self.reserved:
            try:
                os.posix_fallocate(self.fd, 0, size)
            except OSError as e:
                if e.errno in (errno.ENOSPC, errno.EDQUOT):
                    raise no_room(size) from None
                raise
            self.reserved = size
        if size > self.size:
            self.size = size
            self._map()

    def close(self):
        self.view = None
        if self.mm is not None:
            with contextlib.suppress(BufferError):  # else it goes with its last view
                self.mm.close()
        os.close(self.fd)


class HostStore:
    """The commits of this host in the job's directory: every process of
    the host reads them, the writer (one process per host) writes them."""

    persistent = True

    def __init__(self, job, base_dir, writer, host=None):
        self.job = job
        self.writer = writer
        self.base_dir = base_dir
        self.job_dir = job_directory(base_dir, job)
        host = host or socket.gethostname()
        self.dir = os.path.join(self.job_dir, host if HOST_NAME.fullmatch(host) else
                                re.sub(r"[^A-Za-z0-9._-]", "_", host)[:200] or "host")
        self._made = False
        self._checked = False
        self._current = self._spare = None

    def _commits(self):
        """(commit id, path) of the commit files here, newest first."""
        if not private_directory(self.job_dir, False) or not private_directory(self.dir, False):
            return []
        found = []
        for name in os.listdir(self.dir):
            m = COMMIT_NAME.fullmatch(name)
            if m:
                found.append(((int(m.group(1)), int(m.group(2))), os.path.join(self.dir, name)))
        return sorted(found, reverse=True)

    def newest(self):
        """The newest commit on this host that passes every check, or None;
        a commit that fails one is named in a warning and passed over."""
        for commit_id, path in self._commits():
            try:
                return read_commit(path, self.job, commit_id)
            except CorruptCommit as e:
                print(f"qel_tensorflow.elastic: commit passed over: {e}", file=sys.stderr,
                      flush=True)
        return None

    def write(self, commit_id, manifest, arrays):
        """Write and publish a commit: the id's file appears complete or not
        at all."""
        if not self._made:
            private_directory(self.job_dir, True)
            private_directory(self.dir, True)
            self._made = True
        sizes = [a.nbytes for a in arrays]
        manifest_at, offsets, end = _layout(sizes, len(manifest))
        if not self._checked:
            self._check_room(end)
            self._checked = True
        spare = self._spare or self._open_spare()
        try:
            with _locked(spare.fd, fcntl.LOCK_EX):
                spare.ensure(end, lambda size: self._no_room(
                    size, 1, size - os.fstat(spare.fd).st_blocks * 512))
                view = spare.view
                view[:len(MAGIC)] = 0
                view[HEADER_BYTES:manifest_at] = np.array(sizes, "<u8").view(np.uint8)
                view[manifest_at:manifest_at + len(manifest)] = np.frombuffer(manifest, np.uint8)
                for array, offset, n in zip(arrays, offsets, sizes):
                    np.copyto(view[offset:offset + n], _as_bytes(array))
                header = HEADER.pack(MAGIC, VERSION, self.job.encode(), commit_id[0],
                                     commit_id[1], len(sizes), len(manifest),
                                     end - HEADER_BYTES, _checksum(view, end))
                view[:HEADER.size] = np.frombuffer(header, np.uint8)
        except BaseException:
            # A failed commit leaves no partial file.
            view = None
            self._spare = None
            spare.close()
            with contextlib.suppress(FileNotFoundError):
                os.unlink(spare.path)
            raise
        path = os.path.join(self.dir, commit_name(commit_id))
        os.rename(spare.path, path)
        spare.path = path
        previous, self._current, self._spare = self._current, spare, None
        if previous is not None:
            os.rename(previous.path, os.path.join(self.dir, SPARE))
            previous.path = os.path.join(self.dir, SPARE)
            self._spare = previous
        self._drop_others(path)

    def _free(self):
        st = os.statvfs(self.dir)
        return st.f_bavail * st.f_frsize

    def _no_room(self, each, copies, more):
        what = (f"two copies of {_size(each)} (the commit and its spare) need" if copies == 2
                else f"a commit of {_size(each)} needs")
        return CommitSpaceError(
            f"qel_tensorflow.elastic: no room for this state's commits in {self.base_dir}: "
            f"{what} {_size(more)} more and {_size(self._free())} are free there; set "
            f"{_settings.COMMIT_DIR} to a folder with room on every host (a local disk), or "
            f"give {self.base_dir} more room")

    def _check_room(self, end):
        """The writer's first commit: both files (the commit and the spare)
        must fit, beside the files of this host that they will reuse."""
        held = sorted((e.stat(follow_symlinks=False).st_blocks * 512
                       for e in os.scandir(self.dir)
                       if e.name == SPARE or COMMIT_NAME.fullmatch(e.name)), reverse=True)
        held = (held + [0, 0])[:2]
        more = sum(max(0, end - n) for n in held)
        if more > self._free():
            raise self._no_room(end, 2, more)

    def _open_spare(self):
        path = os.path.join(self.dir, SPARE)
        try:
            fd, size = _open_own_file(path, os.O_RDWR)
        except FileNotFoundError:
            fd, size = _open_own_file(path, os.O_RDWR | os.O_CREAT | os.O_EXCL)
        return _MappedFile(path, fd, size)

    def _drop_others(self, keep):
        """Remove the commits of earlier jobs once this job has published
        one; the first of them becomes the spare if there is none."""
        for _, path in self._commits():
            if path == keep:
                continue
            if self._spare is None:
                spare = os.path.join(self.dir, SPARE)
                os.rename(path, spare)
                self._spare = self._open_spare()
            else:
                os.unlink(path)



class MemoryStore:
    """Commits in this process's memory (outside the elastic launcher)."""

    persistent = False
    writer = True

    def __init__(self):
        self._commit = None

    def write(self, commit_id, manifest, arrays):
        old = self._commit.arrays if self._commit is not None else []
        copies = []
        for i, array in enumerate(arrays):
            data = _as_bytes(array)
            if i < len(old) and old[i].nbytes == data.nbytes:
                np.copyto(old[i], data)
                copies.append(old[i])
            else:
                copies.append(data.copy())
        self._commit = Commit(commit_id, bytes(manifest), copies)

    def newest(self):
        c = self._commit
        return None if c is None else Commit(c.commit_id, c.manifest, list(c.arrays))
