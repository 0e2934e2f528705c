"""elastic.run: the decorator of the training function."""
import functools

from .. import _settings
from ..basics import require_init
from . import _control
from ._protocol import EXIT_HOSTS_UPDATED


def run(func):
    """Decorate the training function, whose first argument is the state.

    Before the function runs, every process takes the same state (in a job
    that the launcher has restarted: the newest commit of any host) and, in
    a restarted job, the state's reset callbacks run.  When the launcher
    announces new hosts, every process raises HostsUpdatedInterrupt at the
    same commit; the state is saved there and the processes end, for the
    launcher to start the job on the new hosts.  A process that dies costs
    the work since the last commit: the launcher restarts the job from it.
    """

    @functools.wraps(func)
    def wrapper(state, *args, **kwargs):
        require_init("elastic.run")
        _control.notices.start()
        state.sync()
        if _settings.elastic().resets > 0:
            state.on_reset()
        try:
            result = func(state, *args, **kwargs)
        except _control.HostsUpdatedInterrupt as e:
            if not e.saved:  # raised by check_host_updates() outside a commit
                state.save()
            _control.leave(EXIT_HOSTS_UPDATED, "the launcher has new hosts: every process "
                           "stops here and the job starts again on them")
        return result

    return wrapper
