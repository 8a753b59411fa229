"""Trains the trimmer (the horizontal fine-mapping regression network) and
writes model/HorizonalFinemapping.{prototxt,caffemodel}.

    nice -n 10 /usr/bin/python3 training/train_trimmer.py            # full run, resumes
    nice -n 10 /usr/bin/python3 training/train_trimmer.py --export   # export the checkpoint only

The network reads a detection crop squeezed into 3 x 16 x 66 (B, G, R,
scaled by 1/255, centre crop as the library makes it) and regresses the
plate's left and right edges as fractions of the crop width. It learns from
rendered plates placed in scenes, cut as the detector cuts them (its band on
the characters, widened), and, with --real-rate, from the labelled plates of
the real scenes' training part cut the same way with the same jitter. The
validation part measures it; the held-out part is never used here.
"""

import argparse
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caffe_export  # noqa: E402
import checkpoints  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import realdata  # noqa: E402
import synthetic  # noqa: E402
from cascade import geometry  # noqa: E402

CHECKPOINT = os.path.join(checkpoints.TRAINING_DIR, "checkpoints", "trimmer.pt")
MODEL_STEM = library_facts.model_stem(library_facts.MODEL_DIR, "TRIMMER")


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
    """Rendered detection crops, and a real_rate share of real ones."""

    def __init__(self, seed, real_plates=(), real_rate=0.0):
        self.seed, self.real_plates, self.real_rate = seed, real_plates, real_rate

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info else 0])
        while True:
            if self.real_plates and rng.random() < self.real_rate:
                image, plate = self.real_plates[int(rng.integers(len(self.real_plates)))]
                crop, left, right = real_detection_crop(image, plate, rng)
            else:
                crop, left, right = synthetic.detection_crop(rng)
            yield torch.from_numpy(library_inputs.trimmer_blob(crop)), torch.tensor([left, right], dtype=torch.float32)


def real_scene_plates(part):
    """[(scene image, labelled plate)] of one part of the real scenes."""
    groundtruth = realdata.load_groundtruth()
    out = []
    for name in realdata.scene_split(groundtruth, part):
        image = realdata.read_image(os.path.join(realdata.SCENES_DIR, name))
        out += [(image, p) for p in groundtruth[name]]
    return out


def real_detection_crop(image, plate, rng=None):
    """A labelled real plate cut as detection cuts it: the detector's band
    (jittered like synthetic.detection_crop when rng is given), widened.
    Returns (crop, left, right) with the plate's edges at its mid-height, from
    the rotated rectangle, as fractions of the crop width."""
    cx, cy, pw, _, _ = realdata.plate_pose(plate)
    if rng is not None:
        cx, cy, pw = synthetic.detector_error(rng, cx, cy, pw)
    x, y, w, h = geometry.widen(geometry.character_band(cx, cy, pw), *image.shape[:2])
    r = plate["rotated"]
    xs = np.sort(cv2.boxPoints(((r["cx"], r["cy"]), (r["w"], r["h"]), r["angle"]))[:, 0])
    left, right = xs[:2].mean() - x, xs[2:].mean() - x
    return image[y:y + h, x:x + w], left / w, right / w


def measure(model, items):
    """Mean absolute edge error as a fraction of the crop width."""
    model.eval()
    with torch.no_grad():
        blobs = torch.stack([torch.from_numpy(library_inputs.trimmer_blob(c)) for c, _, _ in items])
        out = model(blobs).numpy()
    caffe_export.train_mode(model)
    truth = np.array([[l, r] for _, l, r in items])
    return float(np.abs(out - truth).mean())


def export(model, stem=MODEL_STEM):
    model.eval()
    caffe_export.export_sequential(model, "HorizonalFinemapping", (1, 3, 16, 66), stem)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--workers", type=int, default=0)
    ap.add_argument("--real-rate", type=float, default=0.0,
                    help="share of each batch cut from the real scenes' training part")
    ap.add_argument("--checkpoint", default=CHECKPOINT)
    ap.add_argument("--init", help="fine-tune: start from this exported network (stem of its Caffe files)")
    ap.add_argument("--export", action="store_true", help="only export the saved checkpoint")
    ap.add_argument("--out", default=MODEL_STEM, help="stem of the exported Caffe files")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    model = build_model()
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps, pct_start=0.05)
    step = checkpoints.resume_or_initialise(args.checkpoint, model, opt, sched, args.init,
                                           None if args.export else checkpoints.recipe(args))
    if args.export:
        export(model, args.out)
        return
    if step >= args.steps:
        # A finished run started again (train_all.sh resumed): its network as it is.
        export(model, args.out)
        print("already trained for %d steps" % step, flush=True)
        return

    rng = np.random.default_rng(12345)
    real = [real_detection_crop(image, plate) for image, plate in real_scene_plates("val")]
    train_plates = real_scene_plates("train") if args.real_rate > 0 else []
    synthetic_crops = [synthetic.detection_crop(rng) for _ in range(500)]
    print("real scene plates: %d to learn from, %d to measure" % (len(train_plates), len(real)), flush=True)
    loss_fn = nn.SmoothL1Loss(beta=0.02)
    caffe_export.train_mode(model)
    started = time.time()
    loader = torch.utils.data.DataLoader(Samples(args.seed * 1000 + step, train_plates, args.real_rate), batch_size=args.batch,
                                         **synthetic.loader_options(args.workers))
    for blobs, target in loader:
        loss = loss_fn(model(blobs), target)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        step += 1
        if step % 50 == 0:
            print("step %d loss %.5f %.1f min" % (step, loss.item(), (time.time() - started) / 60), flush=True)
        if step % 100 == 0 or step == args.steps:
            checkpoints.save_run(args.checkpoint, model, opt, sched, step, checkpoints.recipe(args))
        if step % 500 == 0 or step == args.steps:
            line = "step %d edge error (fraction of crop width): synthetic %.4f" % (
                step, measure(model, synthetic_crops))
            if real:
                line += ", real scenes (validation) %.4f" % measure(model, real)
            print(line, flush=True)
            # Only the finished network is exported (into model/ by default).
            caffe_export.train_mode(model)
        if step >= args.steps:
            break
    export(model, args.out)
    print("done in %.1f min" % ((time.time() - started) / 60), flush=True)


if __name__ == "__main__":
    main()
