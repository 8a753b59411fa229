"""Command line of the monitor's program tests: the program and the repository."""

import argparse
import faulthandler
import os
import sys
import unittest


def parse_arguments(programs=(), **flags):
    """--monitor PATH --source REPO, plus a required --NAME PATH for each
    other program named in programs and a boolean --NAME for each flags
    entry (NAME=help); unknown arguments are left for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--source", required=True)
    for name in programs:
        parser.add_argument("--" + name, required=True)
    for name, text in flags.items():
        parser.add_argument("--" + name, action="store_true", help=text)
    args, rest = parser.parse_known_args()
    for name in ("monitor", "source") + tuple(name.replace("-", "_") for name in programs):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args, rest


# These runs take minutes, several under the sanitizers. Should one stall,
# every thread's stack is printed this often, long before ctest's limit ends
# it with no word of where it stood.
STALL_REPORT_S = 240


def run_unittest(rest):
    """unittest.main on __main__ with the leftover arguments: each test's
    name and outcome printed as it ends, stacks printed if the run stalls."""
    faulthandler.dump_traceback_later(STALL_REPORT_S, repeat=True)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def run_tests(helpers=(), programs=(), **flags):
    """Runs the tests of the __main__ module with the parsed arguments as
    ARGS there and in each helper test module it takes functions from."""
    args, rest = parse_arguments(programs, **flags)
    for module in (sys.modules["__main__"],) + tuple(helpers):
        module.ARGS = args
    run_unittest(rest)
