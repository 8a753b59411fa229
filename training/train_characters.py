#!/usr/bin/python3
"""Trains the character reader, model/CharacterRecognization.{prototxt,caffemodel}.

The network scores one grey character image, blob 14 x 30 (centre crop), over
the first 65 entries of the character table: provinces, digits, letters.
Its training characters are cut exactly as the library cuts them at run
time (segmentation, Niblack refinement, grey, equalised):

- from rendered plates, once at window positions a good template search
  would give (with jitter) and once at the positions the trained segmenter
  (model/Segmentation) actually gives;
- from the real crops of the training part (realdata.py), segmented by the
  trained segmenter and labelled by the file name, with --real (default on);
- with --glyph-plates N, from N plates drawn with real glyphs cut from the
  training plates (glyph_bank.py, glyph_plates.py: every province and letter
  seen on a real plate, half on rendered and half on real plate
  backgrounds), cut like the rendered plates (default none).

    nice -n 10 /usr/bin/python3 training/train_characters.py
        [--plates 16000] [--epochs 10] [--no-real] [--segmenter model/Segmentation]
        [--glyph-plates 0] [--glyph-reader model/SegmentationFree]
        [--out model/CharacterRecognization] [--init CHECKPOINT --lr 5e-4]
        [--checkpoint training/checkpoints/characters.pt]

Needs model/Segmentation (train_segmentation.py) first. Samples are cached
in training/work/, checkpoints in training/checkpoints/. At the end the
whole segmentation-based reading is measured on the validation crops.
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
import glyph_bank  # noqa: E402
import glyph_plates  # noqa: E402
import realdata  # noqa: E402
import plates  # noqa: E402
import segchars  # noqa: E402
import synthetic  # noqa: E402

SEGMENTER = library_facts.model_stem(library_facts.MODEL_DIR, "SEGMENTER")


def _blob_u8(char_gray):
    return np.round(segchars.char_blob(char_gray)[0] * 255).astype(np.uint8)


def _centre_inside(rect, centre, margin=1):
    x, _, w, _ = rect
    return x + margin <= centre <= x + w - margin


def characters_of_plate(img, text, centres, rects, strict):
    """(blob, class) pairs for the readable characters of one segmentation.
    With strict, a rectangle whose box misses its character's centre is
    dropped; otherwise every position keeps the plate's label."""
    out = []
    chars = segchars.extract_regions(img, rects)
    for i, (rect, char) in enumerate(zip(rects, chars)):
        if i >= len(text) or char is None or char.size <= 40:
            continue
        cls = library_inputs.CLASS_OF.get(text[i], 99)
        if cls >= segchars.CHAR_CLASSES:
            continue
        if strict and centres is not None and not _centre_inside(rect, centres[i]):
            continue
        out.append((_blob_u8(char), cls))
    return out


def synthetic_samples(rng, n_plates, segmenter, draw=segchars.plate_sample):
    """Characters of n_plates plates from draw(rng) -> (140 x 36 plate,
    text, centres), cut at ideal window positions and, with a segmenter, at
    its positions; cuts that miss their character's centre are dropped."""
    xs, ys = [], []
    t0 = time.time()
    for k in range(n_plates):
        img, text, centres = draw(rng)[:3]
        gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        pairs = characters_of_plate(img, text, centres,
                                    segchars.refine_region(gray, segchars.ideal_positions(rng, centres)), True)
        if segmenter is not None:
            rects = segchars.segment(segmenter, img)
            if len(rects) == 7:
                pairs += characters_of_plate(img, text, centres, rects, True)
        for x, y in pairs:
            xs.append(x)
            ys.append(y)
        if (k + 1) % 1000 == 0:
            print("  %d plates, %d characters, %.0f s" % (k + 1, len(xs), time.time() - t0), flush=True)
    return np.stack(xs), np.array(ys, np.int64)


def glyph_plate_source(bank):
    """draw(rng) for synthetic_samples: a seven-character plate drawn with
    the bank's real glyphs (every province equally likely, glyph_plates.py),
    half rendered and seen through a camera, half a real training plate with
    new glyphs, resized to 140 x 36, with its characters' centres."""
    glyphs = glyph_plates.glyph_source(bank)
    hosts = [h for h in glyph_plates.level_hosts(bank) if len(h["text"]) == 7]
    width = library_inputs.PLATE_SIZE[0]

    def draw(rng):
        while True:
            if hosts and rng.random() < 0.5:
                image, text, boxes = glyph_plates.on_real_plate(rng, hosts[int(rng.integers(len(hosts)))], glyphs)
                centres = np.array([(x0 + x1) / 2.0 for x0, _, x1, _ in boxes]) * width / float(image.shape[1])
            else:
                plate = glyph_plates.rendered_plate(rng, glyphs)
                if len(plate["text"]) != 7:
                    continue
                image, text, fractions = synthetic.plate_crop(rng, plate, positions=True)
                centres = fractions[:, 1] * width
            return cv2.resize(image, library_inputs.PLATE_SIZE, interpolation=cv2.INTER_LINEAR), list(text), centres
    return draw


def glyph_samples(n_plates, segmenter, segmenter_stem, reader_stem, seed=17):
    """Characters of n_plates real-glyph plates (glyph_plate_source), cached
    by everything they are made from."""
    bank = glyph_bank.load_or_build(reader_stem)
    print("\n".join(glyph_bank.report(bank)), flush=True)
    trimmer = library_facts.model_stem(library_facts.MODEL_DIR, "TRIMMER")
    settings = {"seed": seed, "plates": n_plates, "contents": realdata.part_contents("train"),
                "reader": checkpoints.file_digest(reader_stem + ".caffemodel"),
                "trimmer": checkpoints.file_digest(trimmer + ".caffemodel"),
                "segmenter": checkpoints.file_digest(segmenter_stem + ".caffemodel"),
                "code": [checkpoints.file_digest(m.__file__) for m in (glyph_bank, glyph_plates, plates, segchars,
                                                                       synthetic, realdata, library_inputs)]}
    return checkpoints.load_or_make(
        "characters_glyphs", settings,
        lambda: synthetic_samples(np.random.default_rng(seed), n_plates, segmenter, glyph_plate_source(bank)))


def real_plates(part, scenes=True, copies=0):
    """[(140 x 36 plate, text)]: the real crops of one part (see realdata.py)
    and, with scenes, the scene plates of that part cut as the pipeline cuts
    them for this method (detector band, widening, trim with the based method's margins);
    with copies, each that many times with the detector's errors."""
    out = [(cv2.resize(realdata.read_image(path), library_inputs.PLATE_SIZE, interpolation=cv2.INTER_LINEAR), text)
           for path, text in realdata.crops(part)]
    if scenes:
        out += [(cv2.resize(img, library_inputs.PLATE_SIZE, interpolation=cv2.INTER_LINEAR), text)
                for img, text in library_inputs.scene_plates(part, margins=library_facts.BASED_MARGINS,
                                                             copies=max(1, copies),
                                                             rng=np.random.default_rng(7) if copies else None)]
    return out


def real_samples(segmenter, part, scenes=True, copies=3):
    """Characters of the real plates of one part, cut by the segmenter."""
    xs, ys = [], []
    for img, text in real_plates(part, scenes, copies):
        rects = segchars.segment(segmenter, img)
        for x, y in characters_of_plate(img, list(text), None, rects, False):
            xs.append(x)
            ys.append(y)
    if not xs:
        return np.zeros((0, 30, 14), np.uint8), np.zeros(0, np.int64)
    return np.stack(xs), np.array(ys, np.int64)


def read_plate(segmenter, reader, img):
    """The library's segmentation-based reading of a 140 x 36 plate:
    (text, number of characters) with "*" for unreadable ones."""
    rects = segchars.segment(segmenter, img)
    chars = segchars.extract_regions(img, rects)
    out = []
    for i, char in enumerate(chars):
        if char is None or char.size <= 40:
            out.append("*")
            continue
        reader.setInput(segchars.char_blob(char)[None])
        prob = reader.forward().ravel()
        r = plates.TABLE_RANGES
        lo, hi = ((r["PROVINCE_FIRST"], r["PROVINCE_LAST"] + 1) if i == 0 else
                  (r["LETTER_FIRST"], r["LETTER_LAST"] + 1) if i == 1 else (r["DIGIT_FIRST"], r["LETTER_LAST"] + 1))
        out.append(plates.CH_PLATE_CODE[lo + int(np.argmax(prob[lo:hi]))])
    return out


def evaluate_real(segmenter_stem, reader_stem, part, scenes=False):
    seg = cv2.dnn.readNetFromCaffe(segmenter_stem + ".prototxt", segmenter_stem + ".caffemodel")
    reader = cv2.dnn.readNetFromCaffe(reader_stem + ".prototxt", reader_stem + ".caffemodel")
    plates_ok = chars_ok = n = 0
    for img, text in real_plates(part, scenes):
        got = read_plate(seg, reader, img)
        want = list(text)
        same = sum(int(a == b) for a, b in zip(got, want))
        chars_ok += same
        plates_ok += int(same == len(want) and len(got) == len(want))
        n += 1
    if n == 0:
        return 0.0, 0.0, 0
    return plates_ok / float(n), chars_ok / float(7 * n), n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--plates", type=int, default=16000)
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--real-repeat", type=int, default=4, help="copies of each real character per epoch")
    ap.add_argument("--no-real", action="store_true", help="train on rendered plates only")
    ap.add_argument("--segmenter", default=SEGMENTER, help="segmenter network stem")
    ap.add_argument("--glyph-plates", type=int, default=0,
                    help="plates drawn with real glyphs cut from the training plates (glyph_bank.py) whose "
                         "characters are added, cut like the rendered ones; 0: none")
    ap.add_argument("--glyph-reader", default=glyph_bank.READER_STEM,
                    help="stem of the exported plate reader whose alignment cuts the glyphs (after a retraining "
                         "of model/, point this at a copy of the shipped reader to keep the glyphs)")
    ap.add_argument("--prepare-only", action="store_true", help="only render and cache the samples")
    ap.add_argument("--init", help="fine-tuning: start from this checkpoint, or from this exported "
                                   "network (stem of its Caffe files)")
    ap.add_argument("--lr", type=float, default=2e-3, help="peak learning rate")
    ap.add_argument("--checkpoint", default=os.path.join(checkpoints.TRAINING_DIR, "checkpoints", "characters.pt"),
                    help="where the run saves its state after each epoch and resumes from")
    ap.add_argument("--out", default=library_facts.model_stem(library_facts.MODEL_DIR, "CHARACTER"))
    args = ap.parse_args()
    # One thread: on a shared machine two threads spend their time waiting
    # for each other.
    torch.set_num_threads(1)
    torch.manual_seed(0)

    segmenter = cv2.dnn.readNetFromCaffe(args.segmenter + ".prototxt", args.segmenter + ".caffemodel")
    settings = {"renderer": checkpoints.file_digest(plates.__file__),
                "cutter": checkpoints.file_digest(segchars.__file__),
                "segmenter": checkpoints.file_digest(args.segmenter + ".caffemodel")}
    x, y = checkpoints.load_or_make("characters", dict(settings, seed=11, plates=args.plates),
                                    lambda: synthetic_samples(np.random.default_rng(11), args.plates, segmenter))
    vx, vy = checkpoints.load_or_make("characters", dict(settings, seed=12, plates=400),
                                      lambda: synthetic_samples(np.random.default_rng(12), 400, segmenter))
    if args.prepare_only:
        return
    if args.glyph_plates:
        gx, gy = glyph_samples(args.glyph_plates, segmenter, args.segmenter, args.glyph_reader)
        print("real-glyph characters: %d of %d classes" % (len(gy), len(np.unique(gy))))
        x, y = np.concatenate([x, gx]), np.concatenate([y, gy])
    if not args.no_real:
        rx, ry = real_samples(segmenter, "train")
        print("real characters: %d" % len(ry))
        x = np.concatenate([x] + [rx] * args.real_repeat)
        y = np.concatenate([y] + [ry] * args.real_repeat)
    print("characters: %d train, %d validation" % (len(y), len(vy)), flush=True)

    model = segchars.character_model()
    if args.init and os.path.exists(args.init + ".caffemodel"):
        caffe_export.init_from_exported(model, args.init)
    elif args.init:
        model.load_state_dict(torch.load(args.init, map_location="cpu")["model"])
    opt = torch.optim.Adam(model.parameters(), lr=args.lr, weight_decay=1e-5)
    steps = args.epochs * ((len(y) + args.batch - 1) // args.batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=steps)
    ckpt_path = args.checkpoint
    state = checkpoints.load_checkpoint(ckpt_path)
    first_epoch = 0
    if state is not None:
        checkpoints.check_recipe(ckpt_path, state.get("recipe"), checkpoints.recipe(args))
    if state is not None and state.get("samples") == len(y) and state.get("init") == args.init:
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        first_epoch = state["epoch"] + 1
        print("resumed after epoch %d" % state["epoch"])

    xt, yt = torch.from_numpy(x), torch.from_numpy(y)
    loss_fn = nn.CrossEntropyLoss(label_smoothing=0.05)
    rng = np.random.default_rng(13)
    for epoch in range(first_epoch, args.epochs):
        caffe_export.train_mode(model)
        order = torch.from_numpy(rng.permutation(len(y)))
        total, t0 = 0.0, time.time()
        for b in range(0, len(y), args.batch):
            idx = order[b:b + args.batch]
            batch = xt[idx].float().unsqueeze(1) / 255.0
            n = len(idx)
            gain = torch.empty(n, 1, 1, 1).uniform_(0.75, 1.25)
            batch = (batch - 0.5) * gain + 0.5 + torch.empty(n, 1, 1, 1).uniform_(-0.1, 0.1)
            batch = (batch + torch.randn_like(batch) * 0.03).clamp(0, 1)
            loss = loss_fn(model(batch), yt[idx])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += loss.item() * n
        model.eval()
        with torch.no_grad():
            pred = model(torch.from_numpy(vx).float().unsqueeze(1) / 255.0).argmax(1).numpy()
        print("epoch %d: loss %.4f, rendered validation accuracy %.4f, %.0f s" %
              (epoch, total / len(y), (pred == vy).mean(), time.time() - t0), flush=True)
        checkpoints.save_checkpoint(ckpt_path, model=model.state_dict(), opt=opt.state_dict(),
                                    sched=sched.state_dict(), epoch=epoch, samples=len(y), init=args.init,
                                    recipe=checkpoints.recipe(args))

    segchars.export(model, "characters", args.out)
    for part in ("val", "train"):
        for scenes, what in ((False, "crops"), (True, "crops and scene plates")):
            plates_ok, chars_ok, n = evaluate_real(args.segmenter, args.out, part, scenes)
            print("real %s, %s part (%d): exact plates %.3f, characters %.3f"
                  % (what, part, n, plates_ok, chars_ok))


if __name__ == "__main__":
    main()
