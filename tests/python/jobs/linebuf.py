"""Imported first by the job scripts. Under PYTHONUNBUFFERED, print() writes
its text and its newline in two writes, and mpirun may put another rank's
output between them, joining two ranks' lines. Line buffering makes every
printed line a single write."""
import sys

sys.stdout.reconfigure(line_buffering=True, write_through=False)
