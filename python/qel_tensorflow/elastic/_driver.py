"""The elastic launcher: runs the job as one mpirun job after another.

Open MPI's world cannot shrink or grow, so every change is a new mpirun job
on the hosts available then; the processes take the newest commit of the
job's hosts when they start (see _state).  A job ends:

- with status 0: training is done;
- with EXIT_HOSTS_UPDATED: the processes stopped at a commit after the
  launcher announced new hosts; it starts again on them;
- with EXIT_PROGRAM_ERROR: the program raised an exception; the launcher
  ends (a restart would repeat it);
- otherwise (a process died, a host was lost, a collective failed): the
  launcher blames the host named by mpirun and starts again.  A failure
  that names no host (a daemon that could not start, ssh) counts against
  every host of the job, and the restart waits a pause that doubles with
  each such failure in a row.

The launcher itself ends below --min-np (after waiting --elastic-timeout
for hosts), when no host at all appears within --elastic-timeout, or at
the --reset-limit, with one line that says which.
"""
import copy
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from .. import _settings
from ._discovery import Discovery, FixedHosts, HostHealth
from ._protocol import (EXIT_HOSTS_UPDATED, EXIT_PROGRAM_ERROR, HOSTS_UPDATED_NOTICE,
                        job_directory)

POLL_SECONDS = 1.0
FIRST_PAUSE = 1.0
MAX_PAUSE = 60.0
SIGNALLED = re.compile(rb"process rank (\d+) with PID \d+ on node (\S+) exited on signal (\d+)")
LOST_DAEMON = re.compile(rb"Remote daemon: \S+ on node (\S+)")
EXITED = re.compile(rb"Process name: \[\[\d+,\d+\],(\d+)\]")


def say(message):
    print(f"qel_tensorflow.run: {message}", flush=True)


def describe(allocation):
    return ",".join(f"{h}:{n}" for h, n in allocation) or "(none)"


class _Stop(Exception):
    """The launcher was told to stop (SIGINT or SIGTERM)."""


class _Relay(threading.Thread):
    """Copies one output stream of mpirun to ours, keeping the lines that
    say which process failed."""

    def __init__(self, source, target, found):
        super().__init__(daemon=True)
        self.source, self.target, self.found = source, target, found

    def run(self):
        for line in self.source:
            self.target.write(line)
            self.target.flush()
            if SIGNALLED.search(line) or LOST_DAEMON.search(line) or EXITED.search(line):
                self.found.append(line)


class Driver:
    def __init__(self, args, mpirun_line):
        self.args = args
        self.mpirun_line = mpirun_line
        self.min_np = args.min_np if args.min_np is not None else args.np
        self.max_np = args.max_np if args.max_np is not None else max(args.np, self.min_np)
        self.job = secrets.token_hex(16)
        self.resets = 0
        self.health = HostHealth(args.host_cooldown, say)
        self.source = Discovery(args.host_discovery_script, args.slots_per_host or 1, say) \
            if args.host_discovery_script else FixedHosts(args.fixed_hosts)
        self.known = []          # the hosts last discovered
        self.current = []        # the hosts and processes of the running (or last) job
        self.used = set()

    # Hosts.
    def discover(self):
        hosts = self.source.hosts()
        if hosts is not None:
            self.known = hosts
        return self.known

    def allocate(self, hosts):
        """Up to --max-np processes on the usable hosts, those of the last
        job first (rank 0 stays where it was)."""
        usable = dict((h, n) for h, n in hosts if self.health.usable(h))
        order = [h for h, _ in self.current if h in usable] + \
            [h for h, _ in hosts if h in usable and h not in dict(self.current)]
        allocation, left = [], self.max_np
        for h in order:
            take = min(usable[h], left)
            if take:
                allocation.append((h, take))
                left -= take
        return allocation

    def wait_for_hosts(self):
        """The next job's hosts, once they give --min-np processes; None
        when --elastic-timeout passes first."""
        start, told = time.monotonic(), False
        while True:
            hosts = self.discover()
            allocation = self.allocate(hosts)
            n = sum(k for _, k in allocation)
            if n >= self.min_np:
                return allocation
            if not told:
                say(f"waiting for hosts: they take {n} processes, --min-np {self.min_np} needed "
                    f"(at most {self.args.elastic_timeout:g} s, --elastic-timeout)")
                told = True
            if time.monotonic() - start >= self.args.elastic_timeout:
                if not hosts:
                    say(f"no host available within --elastic-timeout {self.args.elastic_timeout:g}"
                        " s: ending the job")
                else:
                    say(f"the available hosts take {n} processes, fewer than --min-np "
                        f"{self.min_np}, for --elastic-timeout {self.args.elastic_timeout:g} s: "
                        "ending the job")
                return None
            time.sleep(POLL_SECONDS)

    # One mpirun job.
    def line(self, allocation, environ, command=None):
        job_args = copy.copy(self.args)
        job_args.np = sum(n for _, n in allocation)
        job_args.hosts = describe(allocation)
        job_args.hostfile = None
        if command is not None:
            job_args.command = command
        return self.mpirun_line(job_args, environ)

    def environment(self):
        return dict(os.environ, QEL_ELASTIC_JOB=self.job, QEL_ELASTIC_RESETS=str(self.resets))

    def run_job(self, allocation):
        """Run one mpirun job; its status and the lines naming failures."""
        self.current = allocation
        self.used.update(h for h, _ in allocation)
        environ = self.environment()
        line = self.line(allocation, environ)
        say(shlex.join(line))
        proc = subprocess.Popen(line, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environ)
        found = []
        relays = [_Relay(proc.stdout, sys.stdout.buffer, found),
                  _Relay(proc.stderr, sys.stderr.buffer, found)]
        for r in relays:
            r.start()
        notified = None
        try:
            while True:
                try:
                    status = proc.wait(timeout=POLL_SECONDS)
                    break
                except subprocess.TimeoutExpired:
                    pass
                wanted = self.allocate(self.discover())
                if wanted != allocation and wanted != notified:
                    notified = wanted
                    say(f"hosts changed: {describe(allocation)} -> {describe(wanted)}; the "
                        "processes stop at their next commit")
                    try:
                        proc.stdin.write(HOSTS_UPDATED_NOTICE)
                        proc.stdin.flush()
                    except OSError:
                        pass
        except _Stop:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            raise
        finally:
            for r in relays:
                r.join(timeout=10)
            try:
                proc.stdin.close()
            except OSError:
                pass
        return status, found

    def blame(self, found, allocation):
        """The host that failed, from mpirun's lines: a process that died of
        a signal, a lost daemon, else the first process that exited with an
        error; None when no line names one."""
        def host_of_rank(rank):
            for host, n in allocation:
                if rank < n:
                    return host
                rank -= n
            return None

        names = dict(allocation)
        for pattern in (SIGNALLED, LOST_DAEMON, EXITED):
            for text in found:
                m = pattern.search(text)
                if not m:
                    continue
                if pattern is LOST_DAEMON:
                    node = m.group(1).decode(errors="replace")
                    if node in names:
                        return node
                    continue
                if pattern is SIGNALLED and m.group(2).decode(errors="replace") in names:
                    return m.group(2).decode()
                return host_of_rank(int(m.group(1)))
        return None

    # The whole elastic job.
    def run(self):
        previous = {sig: signal.signal(sig, self._stop) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            return 0 if self._loop() else 1
        except _Stop:
            say("stopped")
            return 130
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            self.cleanup()

    def _stop(self, signum, frame):
        raise _Stop()

    def _loop(self):
        pause = 0.0  # before a restart after a failure that names no host
        while True:
            allocation = self.wait_for_hosts()
            if allocation is None:
                return False
            status, found = self.run_job(allocation)
            if status == 0:
                return True
            if status == EXIT_PROGRAM_ERROR:
                say("the program raised an exception (see above): ending the job, a restart "
                    "would repeat it")
                return False
            if status == EXIT_HOSTS_UPDATED:
                for h, _ in allocation:
                    self.health.ran_well(h)
                why, pause = "the processes stopped at a commit for the new hosts", 0.0
            else:
                culprit = self.blame(found, allocation)
                for h, _ in allocation:
                    if culprit is None or h == culprit:
                        self.health.failed(h)
                    else:
                        self.health.ran_well(h)
                if culprit is not None:
                    why, pause = f"the job failed (mpirun status {status}, host {culprit})", 0.0
                else:
                    why = f"the job failed (mpirun status {status}, no process or host was blamed)"
                    pause = min(2 * pause, MAX_PAUSE) if pause else FIRST_PAUSE
            limit = self.args.reset_limit
            if limit is not None and self.resets >= limit:
                say(f"{why}; --reset-limit {limit} reached after {self.resets} resets: "
                    "ending the job")
                return False
            self.resets += 1
            say(f"{why}: restarting from the last commit" +
                (f" in {pause:g} s" if pause else "") + f" (reset {self.resets})")
            time.sleep(pause)

    def cleanup(self):
        """Remove the job's commits, here and on the other hosts that the job
        used and discovery still lists (an rm through mpirun)."""
        path = job_directory(_settings.elastic().base_dir, self.job)
        shutil.rmtree(path, ignore_errors=True)
        local = {"localhost", "127.0.0.1", socket.gethostname(), socket.getfqdn()}
        remote = sorted(h for h, _ in self.known if h in self.used and h not in local)
        if not remote:
            return
        line = self.line([(h, 1) for h in remote], os.environ, ["rm", "-rf", "--", path])
        try:
            subprocess.run(line, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)
        except subprocess.TimeoutExpired:
            pass
