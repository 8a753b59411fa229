"""A training run's recipe: the options a checkpoint or a work folder was
made with, so that a run goes on only from state made the same way."""

import os

from library_facts import REPO_DIR

# Options that change where a run writes, how fast it goes or how its
# network is exported (a temperature folds into the exported last layer
# only), not what it learns.
NOT_RECIPE = ("threads", "workers", "checkpoint", "work", "out", "export", "prepare_only", "temperature")


def _as_kept(value):
    """Paths inside the repository as relative ones, so that a work tree
    moved with its checkpoints still matches its recipe."""
    if isinstance(value, str) and os.path.isabs(value) and value.startswith(REPO_DIR + os.sep):
        return os.path.relpath(value, REPO_DIR)
    return value


def recipe(args):
    """What a run learns from and how: its options, less NOT_RECIPE."""
    return {k: _as_kept(v) for k, v in sorted(vars(args).items()) if k not in NOT_RECIPE}


def check_recipe(where, saved, wanted):
    """Stops a run that would go on from `where` (a checkpoint or a work
    folder) made with other options: it would mix two recipes, or, when the
    saved run had finished, export the old one as if it were the new.
    Options unknown to the saved run (added since) are not compared, and a
    run saved before recipes were kept is taken as it is."""
    if saved is None:
        return
    differ = [k for k in sorted(set(saved) & set(wanted)) if saved[k] != wanted[k]]
    if differ:
        said = ", ".join("--%s %s (this run: %s)" % (k.replace("_", "-"), saved[k], wanted[k]) for k in differ)
        raise SystemExit("%s was made with %s: run with its options to go on from it, or remove it to start afresh"
                         % (where, said))
