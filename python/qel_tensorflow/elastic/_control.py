"""How a process of an elastic job hears from the launcher and ends.

The launcher announces new hosts by a line on mpirun's standard input,
which Open MPI hands to rank 0; a thread of rank 0 counts these notices.
check_host_updates() gives every process rank 0's count through one
broadcast, so that all of them stop at the same commit.

Under the launcher, an exception that reaches the top of the program ends
the process with EXIT_PROGRAM_ERROR (the launcher ends the job: a restart
would only repeat it), except a failed TensorFlow operation, such as a
collective whose peer is gone, which ends it with status 1 (the launcher
restarts the job), and HostsUpdatedInterrupt outside elastic.run(), which
ends it with EXIT_HOSTS_UPDATED.
"""
import os
import sys
import threading
import traceback

import tensorflow as tf

from .. import _settings
from ..basics import rank, require_init
from ..collectives import broadcast
from ._protocol import EXIT_HOSTS_UPDATED, EXIT_PROGRAM_ERROR, HOSTS_UPDATED_NOTICE


class HostsUpdatedInterrupt(RuntimeError):
    """The launcher has announced a change of hosts.  Every process raises
    it at the same commit (or check_host_updates() call); elastic.run()
    then ends the processes, and the launcher starts the job again on the
    new hosts from that commit.  skip_sync is kept for compatibility."""

    def __init__(self, skip_sync=False):
        super().__init__("the launcher has announced a change of hosts")
        self.skip_sync = skip_sync
        self.saved = False  # raised right after the state was saved (by commit())


def under_launcher():
    return _settings.elastic().job is not None


class _Notices:
    def __init__(self):
        self._lock = threading.Lock()
        self._count = 0
        self._seen = 0
        self._thread = None

    def start(self):
        """Rank 0 of a job of the launcher starts listening (once)."""
        if self._thread is not None or not under_launcher() or rank() != 0:
            return
        self._thread = threading.Thread(target=self._listen, name="qel-elastic-notices",
                                        daemon=True)
        self._thread.start()

    def _listen(self):
        # Raw reads of descriptor 0: a daemon thread blocked in sys.stdin
        # would hold its lock while the interpreter shuts down.
        pending = b""
        while True:
            try:
                chunk = os.read(0, 4096)
            except OSError:
                return
            if not chunk:
                return
            *lines, pending = (pending + chunk).split(b"\n")
            pending = pending[-len(HOSTS_UPDATED_NOTICE):]
            heard = sum(line + b"\n" == HOSTS_UPDATED_NOTICE for line in lines)
            with self._lock:
                self._count += heard

    def agreed_update(self):
        """True on every process when rank 0 has heard of new hosts since
        the last call (a collective call: every process makes it)."""
        with self._lock:
            mine = self._count
        count = int(broadcast(tf.constant([mine], tf.int64), 0).numpy()[0])
        if count > self._seen:
            self._seen = count
            return True
        return False


notices = _Notices()


def check_host_updates():
    """Raise HostsUpdatedInterrupt on every process if the launcher has
    announced new hosts; outside the launcher there are none."""
    require_init("elastic.State.check_host_updates")
    if under_launcher() and notices.agreed_update():
        raise HostsUpdatedInterrupt()


def leave(status, message=None):
    """End this process with status after an orderly shutdown of the
    collective library."""
    if message and rank() == 0:
        print(f"qel_tensorflow.elastic: {message}", flush=True)
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(status)


def _exit_on_uncaught_exception():
    """Under the launcher, the status of a process that ends with an exception
    tells the launcher what to do next.  Once the library is up, the status is
    recorded with it and Python ends as usual (atexit handlers run, files are
    flushed); before, the process ends at once."""
    def hook(kind, value, tb):
        status = (1 if isinstance(value, tf.errors.OpError) else
                  EXIT_HOSTS_UPDATED if isinstance(value, HostsUpdatedInterrupt) else
                  EXIT_PROGRAM_ERROR)
        try:
            traceback.print_exception(kind, value, tb)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            from .. import basics  # pylint: disable=import-outside-toplevel
            if basics.is_initialized():
                basics.record_exit_status(status)
            else:
                os._exit(status)

    sys.excepthook = hook


if under_launcher():
    _exit_on_uncaught_exception()
