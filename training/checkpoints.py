"""Training state on disk: checkpoints to resume from, and sample caches
keyed by everything the samples were made from."""

import hashlib
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caffe_export  # noqa: E402
from recipe import check_recipe, recipe  # noqa: E402,F401  (the training scripts use them from here)

TRAINING_DIR = os.path.dirname(os.path.abspath(__file__))
WORK_DIR = os.path.join(TRAINING_DIR, "work")


def save_checkpoint(path, **state):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def load_checkpoint(path):
    if os.path.exists(path):
        return torch.load(path, map_location="cpu")
    return None


def file_digest(path):
    """A short digest of a file's bytes, for keying caches."""
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def load_or_make(name, settings, make):
    """Samples (x, y) cached in the work folder under a key of everything
    they were made from (counts, seeds, the renderer's and cutters' sources,
    the networks that cut them), so changed settings never reuse stale
    samples. make() builds them."""
    key = hashlib.sha1(json.dumps(settings, sort_keys=True).encode("utf-8")).hexdigest()[:12]
    path = os.path.join(WORK_DIR, "%s_%s.npz" % (name, key))
    if os.path.exists(path):
        data = np.load(path)
        return data["x"], data["y"]
    x, y = make()
    os.makedirs(WORK_DIR, exist_ok=True)
    np.savez(path + ".part.npz", x=x, y=y)
    os.replace(path + ".part.npz", path)
    return x, y


def resume_or_initialise(path, model, opt, sched, init=None, wanted=None):
    """Starts a training run from the checkpoint at path when there is one
    (model, optimiser, schedule and step), otherwise, with init, from the
    exported network of that stem. A model fine-tuned from an exported
    network keeps its BatchNorm layers frozen, resumed or not (see
    caffe_export.train_mode). With wanted (recipe(args)), a checkpoint made
    with other options stops the run (check_recipe). Returns the step to go
    on from."""
    step = 0
    state = load_checkpoint(path)
    if state is not None:
        if wanted is not None:
            check_recipe(path, state.get("recipe"), wanted)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        step = state["step"]
        print("resumed at step", step, flush=True)
    if init:
        if state is None:
            caffe_export.init_from_exported(model, init)
            print("starting from", init, flush=True)
        model.frozen_batchnorm = True
    return step


def save_run(path, model, opt, sched, step, made_with=None):
    """The checkpoint resume_or_initialise goes on from; made_with is the
    run's recipe(args)."""
    save_checkpoint(path, model=model.state_dict(), opt=opt.state_dict(), sched=sched.state_dict(), step=step,
                    recipe=made_with)
