"""The hosts of an elastic job: from -H or a host discovery script, less the
hosts that are cooling down after failing again and again.

The discovery script is run without a shell, with a timeout; its output is
data: every line must be `host` or `host:slots`, with a host name of
letters, digits, '.', '-' and '_' (not starting with '-') and 1 to 4096
slots.  Other lines are named in a warning and left out; output with no
host line at all (empty, or an error text) counts as a failed run, as a
non-zero status or a timeout does: the hosts stay as they were.  The
script gets its timeout to end and close its output (a process it leaves
behind holding the output open is not waited for).
"""
import os
import re
import signal
import subprocess
import time

HOST = re.compile(r"(?=.{1,253}$)[A-Za-z0-9_][A-Za-z0-9_-]*(\.[A-Za-z0-9_][A-Za-z0-9_-]*)*")
SLOTS = re.compile(r"[0-9]{1,4}")
MAX_SLOTS = 4096
MAX_LINES = 10000
SCRIPT_TIMEOUT = 10.0
KILL_TIMEOUT = 5.0


def parse_hosts(lines, default_slots):
    """[(host, slots)] of `host[:slots]` entries, and the problems found."""
    hosts, problems, seen = [], [], set()
    for number, raw in enumerate(lines[:MAX_LINES], 1):
        entry = raw.strip()
        if not entry or entry.startswith("#"):
            continue
        name, colon, slots = entry.partition(":")
        if not HOST.fullmatch(name) or (colon and not SLOTS.fullmatch(slots)):
            problems.append(f"line {number} {entry[:80]!r} is not host or host:slots")
            continue
        n = int(slots) if colon else default_slots
        if not 1 <= n <= MAX_SLOTS:
            problems.append(f"line {number} {entry[:80]!r}: slots must be 1 to {MAX_SLOTS}")
        elif name in seen:
            problems.append(f"line {number}: {name} is listed again; its first line counts")
        else:
            seen.add(name)
            hosts.append((name, n))
    return hosts, problems


class Discovery:
    """Runs the host discovery script; hosts() gives the hosts it lists, or
    None when it fails (the caller keeps the hosts it had)."""

    def __init__(self, script, default_slots, say):
        self.script = os.path.abspath(script)
        self.default_slots = default_slots
        self._say = say
        self._told = set()

    def _warn(self, message):
        if message not in self._told:
            self._told.add(message)
            self._say(f"host discovery: {message}")

    def hosts(self):
        try:
            p = subprocess.Popen([self.script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        except OSError as e:
            self._warn(f"{self.script} cannot be run ({e.strerror}); the hosts stay as they were")
            return None
        try:
            out, err = p.communicate(timeout=SCRIPT_TIMEOUT)
        except subprocess.TimeoutExpired:
            ended = p.poll() is not None
            self._stop(p)
            what = ("ended, but a process that it started held its output open for" if ended
                    else "did not finish within")
            self._warn(f"{self.script} {what} {SCRIPT_TIMEOUT:g} s; the hosts stay as they were")
            return None
        if p.returncode != 0:
            last = err.decode("utf-8", "replace").strip().splitlines()[-1:] or [""]
            self._warn(f"{self.script} ended with status {p.returncode} {last[0][:200]!r}; "
                       "the hosts stay as they were")
            return None
        lines = out.decode("utf-8", "replace").splitlines()
        hosts, problems = parse_hosts(lines, self.default_slots)
        if not hosts:
            first = next((line.strip() for line in lines if line.strip()), "")
            self._warn(f"{self.script} printed no host line (its first line: {first[:200]!r}); "
                       "the hosts stay as they were")
            return None
        for problem in problems:
            self._warn(f"{self.script}: {problem}; left out")
        return hosts

    @staticmethod
    def _stop(p):
        """Kill the script's process group and reap the script, without
        waiting for its output to close."""
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for stream in (p.stdout, p.stderr):
            stream.close()
        try:
            p.wait(timeout=KILL_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass


class FixedHosts:
    """The hosts of -H."""

    def __init__(self, hosts):
        self._hosts = list(hosts)

    def hosts(self):
        return list(self._hosts)


class HostHealth:
    """Counts each host's failures in a row; a host that fails twice in a
    row is left out for a cool-down, twice as long each further time."""

    IN_A_ROW = 2

    def __init__(self, cooldown, say, clock=time.monotonic):
        self.cooldown = cooldown
        self._say = say
        self._clock = clock
        self._streak = {}
        self._times = {}
        self._until = {}

    def failed(self, host):
        self._streak[host] = self._streak.get(host, 0) + 1
        if self._streak[host] >= self.IN_A_ROW and self.cooldown > 0:
            seconds = self.cooldown * 2 ** self._times.get(host, 0)
            self._times[host] = self._times.get(host, 0) + 1
            self._until[host] = self._clock() + seconds
            self._streak[host] = 0
            self._say(f"host {host} failed {self.IN_A_ROW} times in a row: left out for "
                      f"{seconds:g} s")

    def ran_well(self, host):
        self._streak[host] = 0

    def usable(self, host):
        return self._until.get(host, 0) <= self._clock()
