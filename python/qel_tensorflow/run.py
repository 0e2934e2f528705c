"""Start a data-parallel job: builds the mpirun command line, prints it and
runs it.

    python -m qel_tensorflow.run -np 4 train.py --epochs 5
    python -m qel_tensorflow.run -np 4 -H host1:2,host2:2 python train.py
    python -m qel_tensorflow.run -np 8 --hostfile hosts train.py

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

FORWARDED = ("PYTHONPATH", "LD_LIBRARY_PATH")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m qel_tensorflow.run",
                                description="Start a data-parallel job under mpirun.")
    p.add_argument("-np", "--num-proc", dest="np", type=int, required=True,
                   help="number of processes")
    hosts = p.add_mutually_exclusive_group()
    hosts.add_argument("-H", "--hosts", help="hosts and their slots: host1:2,host2:2")
    hosts.add_argument("--hostfile", help="an Open MPI hostfile ('host slots=N' lines)")
    p.add_argument("--mpi-args", default="", help="more mpirun arguments, as one string")
    p.add_argument("--dry-run", action="store_true", help="print the line, do not run it")
    p.add_argument("command", nargs=argparse.REMAINDER, help="the program and its arguments")
    args = p.parse_args(argv)
    if args.np < 1:
        p.error("-np must be 1 or more")
    if not args.command:
        p.error("give the program to run (script.py or python script.py ...)")
    return args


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
    line = mpirun_line(args)
    print("qel_tensorflow.run: " + shlex.join(line), flush=True)
    if args.dry_run:
        return 0
    if shutil.which(line[0]) is None:
        print("qel_tensorflow.run: mpirun not found; install Open MPI (Debian: openmpi-bin)",
              file=sys.stderr)
        return 127
    os.execvp(line[0], line)
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
