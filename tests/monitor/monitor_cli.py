"""Command line of the monitor's program tests: the program and the repository."""

import argparse
import os


def parse_arguments(**flags):
    """--monitor PATH --source REPO, plus a boolean --NAME for each flags
    entry (NAME=help); unknown arguments are left for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--source", required=True)
    for name, text in flags.items():
        parser.add_argument("--" + name, action="store_true", help=text)
    args, rest = parser.parse_known_args()
    args.monitor = os.path.abspath(args.monitor)
    args.source = os.path.abspath(args.source)
    return args, rest
