#!/usr/bin/python3
"""Trains the character segmenter, model/Segmentation.{prototxt,caffemodel}.

The network scores one 22 x 22 grey window of a 140 x 36 plate: letter or
digit, no character, Chinese character. Training windows are cut from
rendered plates exactly like the library's scan cuts them (20 x 35 windows
at x = 0 ... 115, blob with centre crop). A window is a character when its
centre lies within 1.5 pixels of a character's centre, and no character when
it is 4 pixels or more away from every character; windows in between are
not used. With --real-windows N, the windows of the real training plates,
labelled the same way through the plate reader's alignment
(real_windows.py), are mixed in N times per epoch (default 0: rendered
windows only). At the end the window accuracy and the placements on the
aligned validation plates are printed.

    nice -n 10 /usr/bin/python3 training/train_segmentation.py
        [--plates 12000] [--epochs 3] [--real-windows 0] [--aligner model/SegmentationFree]
        [--out model/Segmentation]

Samples are cached in training/work/, checkpoints in training/checkpoints/.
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
import checkpoints  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import realdata  # noqa: E402
import segchars  # noqa: E402

NEAR, FAR = 1.5, 4.0
# Cuts of each real scene plate with the detector's errors, as the
# character reader's training cuts them.
REAL_SCENE_COPIES = 3
# Windows kept per plate: Chinese, letter/digit, no character.
PER_PLATE = (4, 10, 14)


def window_labels(centres, text):
    """The label of each window of the scan (x = 0 ... 115) for characters
    text centred at centres (plate pixels): a character within NEAR of its
    centre (Chinese for provinces and special characters), no character at
    FAR or more from every centre, None (not used) in between."""
    chinese = [c in plates.PROVINCES or library_inputs.CLASS_OF[c] >= plates.TABLE_RANGES["SPECIAL_FIRST"]
               for c in text]
    centres = np.asarray(centres, np.float64)
    labels = []
    for x in range(segchars.SCAN_WIDTH - segchars.WINDOW_WIDTH + 1):
        d = np.abs(centres - (x + (segchars.WINDOW_WIDTH - 1) / 2.0))
        i = int(np.argmin(d))
        if d[i] <= NEAR:
            labels.append(segchars.SEG_CHINESE if chinese[i] else segchars.SEG_LETTER_DIGIT)
        elif d[i] >= FAR:
            labels.append(segchars.SEG_NONE)
        else:
            labels.append(None)
    return labels


def plate_windows(rng, img, text, centres, per_plate=PER_PLATE):
    """[(uint8 blob 22 x 22, label)] of one 140 x 36 plate: up to per_plate
    windows of Chinese, letter/digit and no character, drawn at random
    (all that are labelled with per_plate None)."""
    picks = {segchars.SEG_CHINESE: [], segchars.SEG_LETTER_DIGIT: [], segchars.SEG_NONE: []}
    for win, label in zip(segchars.windows(img), window_labels(centres, text)):
        if label is not None:
            picks[label].append(win)
    out = []
    for label, cap in zip((segchars.SEG_CHINESE, segchars.SEG_LETTER_DIGIT, segchars.SEG_NONE),
                          per_plate or (None,) * 3):
        chosen = picks[label]
        if cap is not None and len(chosen) > cap:
            chosen = [chosen[j] for j in rng.choice(len(chosen), cap, replace=False)]
        out += [(np.round(segchars.window_blob(win)[0] * 255).astype(np.uint8), label) for win in chosen]
    return out


def window_samples(rng, n_plates, per_plate=PER_PLATE):
    """uint8 blobs (N, 22, 22) and labels for n_plates rendered plates:
    per plate up to per_plate windows of Chinese-character, letter/digit
    and no-character windows (Chinese capped to a third of letters)."""
    xs, ys = [], []
    t0 = time.time()
    for k in range(n_plates):
        img, text, centres, _ = segchars.plate_sample(rng)
        for blob, label in plate_windows(rng, img, text, centres, per_plate):
            xs.append(blob)
            ys.append(label)
        if (k + 1) % 1000 == 0:
            print("  %d plates, %d windows, %.0f s" % (k + 1, len(xs), time.time() - t0), flush=True)
    return np.stack(xs), np.array(ys, np.int64)


def samples(seed, n_plates):
    """Windows of n_plates rendered plates, cached by what they depend on."""
    settings = {"seed": seed, "plates": n_plates, "renderer": checkpoints.file_digest(plates.__file__),
                "cutter": checkpoints.file_digest(segchars.__file__)}
    return checkpoints.load_or_make("segmentation", settings,
                                    lambda: window_samples(np.random.default_rng(seed), n_plates))


def evaluate_segmentation(stem, n_plates=300, seed=99):
    """Share of rendered plates whose seven rectangles each contain their
    character's centre (the first strip too)."""
    net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
    rng = np.random.default_rng(seed)
    good_plates = good_chars = 0
    for _ in range(n_plates):
        img, _, centres, _ = segchars.plate_sample(rng, "blue")
        rects = segchars.segment(net, img)
        ok = 0
        for (x, _, w, _), c in zip(rects, centres):
            ok += int(x + 1 <= c <= x + w - 1)
        good_chars += ok
        good_plates += int(ok == 7)
    return good_plates / float(n_plates), good_chars / float(7 * n_plates)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--plates", type=int, default=12000)
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--real-windows", type=int, default=0,
                    help="copies per epoch of the windows of the real training plates (real_windows.py) "
                         "mixed with the rendered ones; 0: rendered only")
    ap.add_argument("--aligner", default=library_facts.model_stem(library_facts.MODEL_DIR, "SEQUENCE"),
                    help="stem of the exported plate reader whose alignment labels the real windows (after a "
                         "retraining of model/, point this at a copy of the shipped reader to keep the labels)")
    ap.add_argument("--out", default=library_facts.model_stem(library_facts.MODEL_DIR, "SEGMENTER"))
    args = ap.parse_args()
    # One thread: on a shared machine two threads spend their time waiting
    # for each other.
    torch.set_num_threads(1)
    torch.manual_seed(0)

    x, y = samples(1, args.plates)
    vx, vy = samples(2, 500)
    if args.real_windows:
        import real_windows   # it labels with this file's window_labels: imported here, not at the top
        rx, ry = real_windows.samples("train", args.aligner, copies=REAL_SCENE_COPIES)
        print("real windows: %d (%s), %d copies each" % (len(ry), np.bincount(ry, minlength=3), args.real_windows))
        x = np.concatenate([x] + [rx] * args.real_windows)
        y = np.concatenate([y] + [ry] * args.real_windows)
    print("windows: %d train (%s), %d validation" % (len(y), np.bincount(y, minlength=3), len(vy)), flush=True)

    model = segchars.segmenter_model()
    opt = torch.optim.Adam(model.parameters(), lr=2e-3, weight_decay=1e-5)
    steps = args.epochs * ((len(y) + args.batch - 1) // args.batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=2e-3, total_steps=steps)
    ckpt_path = os.path.join(checkpoints.TRAINING_DIR, "checkpoints", "segmentation.pt")
    state = checkpoints.load_checkpoint(ckpt_path)
    first_epoch = 0
    if state is not None:
        checkpoints.check_recipe(ckpt_path, state.get("recipe"), checkpoints.recipe(args))
    # Resumed only on the same samples and schedule: new real data (a label
    # fixed, a photo added) changes the windows, and with them the steps.
    if (state is not None and state.get("plates") == args.plates
            and state.get("real_windows", 0) == args.real_windows
            and state.get("samples") == len(y) and state.get("epochs") == args.epochs):
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        first_epoch = state["epoch"] + 1
        print("resumed after epoch %d" % state["epoch"])

    xt = torch.from_numpy(x)
    yt = torch.from_numpy(y)
    loss_fn = nn.CrossEntropyLoss()
    rng = np.random.default_rng(3)
    for epoch in range(first_epoch, args.epochs):
        model.train()
        order = torch.from_numpy(rng.permutation(len(y)))
        total, t0 = 0.0, time.time()
        for b in range(0, len(y), args.batch):
            idx = order[b:b + args.batch]
            batch = xt[idx].float().unsqueeze(1) / 255.0
            # brightness and contrast jitter around the blob's own range
            gain = torch.empty(len(idx), 1, 1, 1).uniform_(0.8, 1.2)
            batch = ((batch - 0.5) * gain + 0.5 + torch.empty(len(idx), 1, 1, 1).uniform_(-0.1, 0.1)).clamp(0, 1)
            loss = loss_fn(model(batch), yt[idx])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += loss.item() * len(idx)
        model.eval()
        with torch.no_grad():
            pred = model(torch.from_numpy(vx).float().unsqueeze(1) / 255.0).argmax(1).numpy()
        print("epoch %d: loss %.4f, validation accuracy %.4f, %.0f s" %
              (epoch, total / len(y), (pred == vy).mean(), time.time() - t0), flush=True)
        checkpoints.save_checkpoint(ckpt_path, model=model.state_dict(), opt=opt.state_dict(),
                                    sched=sched.state_dict(), epoch=epoch, plates=args.plates,
                                    real_windows=args.real_windows, samples=len(y), epochs=args.epochs,
                                    recipe=checkpoints.recipe(args))

    segchars.export(model, "segmentation", args.out)
    plates_ok, chars_ok = evaluate_segmentation(args.out)
    print("rendered blue plates: all seven positions right %.3f, single positions %.3f" % (plates_ok, chars_ok))
    if os.path.isdir(realdata.CROPS_DIR):
        import real_windows
        print(real_windows.accuracy_line(args.out, "val", args.aligner))


if __name__ == "__main__":
    main()
