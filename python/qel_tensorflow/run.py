"""Start a data-parallel job: builds the mpirun command line, prints it and
runs it.

    python -m qel_tensorflow.run -np 4 train.py --epochs 5
    python -m qel_tensorflow.run -np 4 -H host1:2,host2:2 python train.py
    python -m qel_tensorflow.run -np 8 --hostfile hosts train.py

Elastic training (see qel_tensorflow.elastic), started again on the hosts
available whenever a process dies or the hosts change:

    python -m qel_tensorflow.run -np 4 --min-np 2 --max-np 8 \
        --host-discovery-script ./hosts.sh train.py
    python -m qel_tensorflow.run -np 4 --min-np 2 -H host1:2,host2:2 train.py

A command that starts with a .py file runs under this Python.  The line
lets root run the job, allows more processes than cores, leaves the
processes unbound (TensorFlow has threads of its own) and passes the
environment's PYTHONPATH, LD_LIBRARY_PATH and QEL_ settings on to every
host.  --dry-run prints the line without running it.
"""
import argparse
import os
import shlex
import shutil
import sys

from .elastic._discovery import parse_hosts

FORWARDED = ("PYTHONPATH", "LD_LIBRARY_PATH")
DEFAULT_RESET_LIMIT = 100


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m qel_tensorflow.run",
                                description="Start a data-parallel job under mpirun.")
    p.add_argument("-np", "--num-proc", dest="np", type=int, required=True,
                   help="number of processes")
    hosts = p.add_mutually_exclusive_group()
    hosts.add_argument("-H", "--hosts", help="hosts and their slots: host1:2,host2:2")
    hosts.add_argument("--hostfile", help="an Open MPI hostfile ('host slots=N' lines)")
    hosts.add_argument("--host-discovery-script", metavar="SCRIPT",
                       help="elastic: an executable that prints the available hosts, one "
                            "host:slots line each")
    p.add_argument("--mpi-args", default="", help="more mpirun arguments, as one string")
    p.add_argument("--dry-run", action="store_true", help="print the line, do not run it")
    elastic = p.add_argument_group(
        "elastic training", "any of these makes the job elastic: started again on the hosts "
        "available when a process dies or the hosts change, from the last commit")
    elastic.add_argument("--min-np", type=int, help="fewest processes to train with "
                                                    "(default: -np)")
    elastic.add_argument("--max-np", type=int, help="most processes to train with "
                                                    "(default: -np)")
    elastic.add_argument("--slots-per-host", type=int,
                         help="slots of a host given without a count (default 1)")
    elastic.add_argument("--elastic-timeout", type=float,
                         help="seconds to wait for enough hosts before ending the job "
                              "(default 600)")
    elastic.add_argument("--reset-limit", type=int,
                         help=f"end the job instead of a restart after this many (default "
                              f"{DEFAULT_RESET_LIMIT})")
    elastic.add_argument("--host-cooldown", type=float,
                         help="seconds a host that failed twice in a row is left out, twice "
                              "as long each further time; a failure that names no host "
                              "counts for every host of the job (default 60)")
    p.add_argument("command", nargs=argparse.REMAINDER, help="the program and its arguments")
    args = p.parse_args(argv)
    if args.np < 1:
        p.error("-np must be 1 or more")
    if not args.command:
        p.error("give the program to run (script.py or python script.py ...)")
    args.elastic = args.host_discovery_script is not None or any(
        getattr(args, name) is not None for name in ELASTIC_ONLY)
    if args.elastic:
        check_elastic(p, args)
    return args


ELASTIC_ONLY = ("min_np", "max_np", "slots_per_host", "elastic_timeout", "reset_limit",
                "host_cooldown")


def check_elastic(p, args):
    if args.hostfile:
        p.error("an elastic job takes its hosts from -H or --host-discovery-script, "
                "not --hostfile")
    if not args.hosts and not args.host_discovery_script:
        p.error("an elastic job needs -H hosts or --host-discovery-script")
    min_np = args.min_np if args.min_np is not None else args.np
    max_np = args.max_np if args.max_np is not None else max(args.np, min_np)
    if not 1 <= min_np <= args.np <= max_np:
        p.error(f"need 1 <= --min-np ({min_np}) <= -np ({args.np}) <= --max-np ({max_np})")
    if args.slots_per_host is not None and args.slots_per_host < 1:
        p.error("--slots-per-host must be 1 or more")
    if args.reset_limit is None:
        args.reset_limit = DEFAULT_RESET_LIMIT
    elif args.reset_limit < 0:
        p.error("--reset-limit must be 0 or more")
    for name, default in (("elastic_timeout", 600.0), ("host_cooldown", 60.0)):
        if getattr(args, name) is None:
            setattr(args, name, default)
        elif getattr(args, name) < 0:
            p.error(f"--{name.replace('_', '-')} must be 0 or more")
    if args.host_discovery_script:
        script = args.host_discovery_script
        if not os.path.isfile(script) or not os.access(script, os.X_OK):
            p.error(f"--host-discovery-script {script}: not an executable file")
    else:
        args.fixed_hosts, problems = parse_hosts(args.hosts.split(","), args.slots_per_host or 1)
        if problems:
            p.error("-H: " + "; ".join(problems))
        slots = sum(n for _, n in args.fixed_hosts)
        if slots < min_np:
            p.error(f"-H gives {slots} slots, fewer than --min-np {min_np}")


def mpirun_line(args, environ=os.environ, is_root=None):
    """The mpirun command line (a list of words) for parsed arguments."""
    if is_root is None:
        is_root = os.geteuid() == 0
    line = ["mpirun", "-np", str(args.np)]
    if is_root:
        line.append("--allow-run-as-root")
    line += ["--oversubscribe", "--bind-to", "none"]
    if args.hosts:
        line += ["-H", args.hosts]
    if args.hostfile:
        line += ["--hostfile", args.hostfile]
    for name in sorted(environ):
        if name in FORWARDED or name.startswith("QEL_"):
            line += ["-x", name]
    line += shlex.split(args.mpi_args)
    command = list(args.command)
    if command[0].endswith(".py"):
        command.insert(0, sys.executable)
    return line + command


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if shutil.which("mpirun") is None and not args.dry_run:
        print("qel_tensorflow.run: mpirun not found; install Open MPI (Debian: openmpi-bin)",
              file=sys.stderr)
        return 127
    if args.elastic:
        from .elastic._driver import Driver  # pylint: disable=import-outside-toplevel
        driver = Driver(args, mpirun_line)
        if args.dry_run:
            allocation = driver.allocate(driver.discover())
            print("qel_tensorflow.run: " + shlex.join(driver.line(allocation,
                                                                  driver.environment())))
            return 0
        return driver.run()
    line = mpirun_line(args)
    print("qel_tensorflow.run: " + shlex.join(line), flush=True)
    if args.dry_run:
        return 0
    os.execvp(line[0], line)
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
