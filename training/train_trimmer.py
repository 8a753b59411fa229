"""Trains the trimmer (the horizontal fine-mapping regression network) and
writes model/HorizonalFinemapping.{prototxt,caffemodel}.

    nice -n 10 /usr/bin/python3 training/train_trimmer.py            # full run, resumes
    nice -n 10 /usr/bin/python3 training/train_trimmer.py --export   # export the checkpoint only

The network reads a detection crop squeezed into 3 x 16 x 66 (B, G, R,
scaled by 1/255, centre crop as the library makes it) and regresses the
plate's left and right edges as fractions of the crop width. It learns from
rendered plates placed in scenes and widened as the detector widens its
boxes. The real scenes' labelled boxes, widened the same way, are used only
to measure it.
"""

import argparse
import json
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

CHECKPOINT = os.path.join(common.TRAINING_DIR, "checkpoints", "trimmer.pt")
MODEL_STEM = os.path.join(common.REPO_DIR, "model", "HorizonalFinemapping")
REAL_SCENES = os.path.join(common.REPO_DIR, "..", "shared", "data", "real", "scenes")


def build_model():
    """Input 3 x 16 x 66; output the two edge fractions."""
    def block(cin, cout):
        return [nn.Conv2d(cin, cout, 3, padding=1), nn.BatchNorm2d(cout), nn.ReLU(inplace=True),
                nn.MaxPool2d(2, 2, ceil_mode=True)]
    return nn.Sequential(
        *block(3, 16),      # 8 x 33
        *block(16, 32),     # 4 x 17
        *block(32, 64),     # 2 x 9
        nn.Flatten(),
        nn.Linear(64 * 2 * 9, 96), nn.ReLU(inplace=True),
        nn.Linear(96, 2),
    )


class Samples(torch.utils.data.IterableDataset):
    def __init__(self, seed):
        self.seed = seed

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info else 0])
        while True:
            crop, left, right = common.detection_crop(rng)
            yield torch.from_numpy(common.trimmer_blob(crop)), torch.tensor([left, right], dtype=torch.float32)


def real_scene_crops(folder=REAL_SCENES):
    """Detection-like crops of the labelled real scene plates: the labelled
    box widened by 15 % of its width per side and 25 % of its height above
    and below. Yields (crop, left, right) with the plate's edges at its
    mid-height (from the rotated rectangle) as fractions of the crop width."""
    path = os.path.join(folder, "groundtruth.json")
    if not os.path.exists(path):
        return
    truth = json.load(open(path, encoding="utf-8"))
    for name in sorted(truth):
        image = common.read_image(os.path.join(folder, name))
        for p in truth[name]:
            x, y, w, h = p["x"], p["y"], p["w"], p["h"]
            x0, x1 = int(x - 0.15 * w), int(x + w + 0.15 * w)
            y0, y1 = int(y - 0.25 * h), int(y + h + 0.25 * h)
            x0, y0 = max(0, x0), max(0, y0)
            x1, y1 = min(image.shape[1], x1), min(image.shape[0], y1)
            r = p["rotated"]
            corners = cv2.boxPoints(((r["cx"], r["cy"]), (r["w"], r["h"]), r["angle"]))
            xs = np.sort(corners[:, 0])
            left, right = xs[:2].mean() - x0, xs[2:].mean() - x0
            yield image[y0:y1, x0:x1], left / (x1 - x0), right / (x1 - x0)


def measure(model, items):
    """Mean absolute edge error as a fraction of the crop width."""
    model.eval()
    with torch.no_grad():
        blobs = torch.stack([torch.from_numpy(common.trimmer_blob(c)) for c, _, _ in items])
        out = model(blobs).numpy()
    model.train()
    truth = np.array([[l, r] for _, l, r in items])
    return float(np.abs(out - truth).mean())


def export(model, stem=MODEL_STEM):
    model.eval()
    common.export_sequential(model, "HorizonalFinemapping", (1, 3, 16, 66), stem)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--workers", type=int, default=0)
    ap.add_argument("--export", action="store_true", help="only export the saved checkpoint")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    model = build_model()
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps, pct_start=0.05)
    step = 0
    state = common.load_checkpoint(CHECKPOINT)
    if state is not None:
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        step = state["step"]
        print("resumed at step", step, flush=True)
    if args.export:
        export(model)
        return

    real = list(real_scene_crops())
    rng = np.random.default_rng(12345)
    synthetic = [common.detection_crop(rng) for _ in range(500)]
    print("real scene plates for measuring: %d" % len(real), flush=True)
    loss_fn = nn.SmoothL1Loss(beta=0.02)
    model.train()
    started = time.time()
    loader = torch.utils.data.DataLoader(Samples(args.seed * 1000 + step), batch_size=args.batch,
                                         **common.loader_options(args.workers))
    for blobs, target in loader:
        loss = loss_fn(model(blobs), target)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        step += 1
        if step % 50 == 0:
            print("step %d loss %.5f %.1f min" % (step, loss.item(), (time.time() - started) / 60), flush=True)
        if step % 500 == 0 or step == args.steps:
            common.save_checkpoint(CHECKPOINT, model=model.state_dict(), opt=opt.state_dict(),
                                   sched=sched.state_dict(), step=step)
            line = "step %d edge error (fraction of crop width): synthetic %.4f" % (step, measure(model, synthetic))
            if real:
                line += ", real scenes %.4f" % measure(model, real)
            print(line, flush=True)
            export(model)
            model.train()
        if step >= args.steps:
            break
    export(model)
    print("done in %.1f min" % ((time.time() - started) / 60), flush=True)


if __name__ == "__main__":
    main()
