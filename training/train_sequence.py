"""Trains the plate reader (the segmentation-free sequence network) and
writes model/SegmentationFree.{prototxt,caffemodel}.

    nice -n 10 /usr/bin/python3 training/train_sequence.py            # full run, resumes
    nice -n 10 /usr/bin/python3 training/train_sequence.py --export   # export the checkpoint only

The network reads the plate transposed (3 x 160 x 40, R, G, B, scaled by
1/255) and scores 84 classes (83 characters and the blank, 83) at 40 steps
down the plate's length. It is trained with CTC on rendered plates; in the
second phase the real crops and scene plates of the training part are mixed
in (see realdata.py); the validation part is watched during training, and
the held-out part is never used here.
With --shuffle-rate, real crops are also recombined: the model's own
alignment of each crop's known text gives the character bounds, and the
letters and digits are put back in a new order (see recombination.py),
so the few real crops stop standing for fixed texts.
With --glyph-rate, a share of the samples are plates drawn with real
glyphs cut from the training plates (glyph_bank.py, glyph_plates.py), half
on rendered and half on real plate backgrounds, every province equally
likely; --province-damage blurs, covers or cuts the province of a share of
those. --temperature folds a temperature into the exported last layer.
"""

import argparse
import copy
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
import glyph_bank  # noqa: E402
import glyph_plates  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import realdata  # noqa: E402
import synthetic  # noqa: E402
from recombination import character_cuts, shuffle_characters  # noqa: E402

NUM_CLASSES = library_inputs.BLANK + 1
CHECKPOINT = os.path.join(checkpoints.TRAINING_DIR, "checkpoints", "sequence.pt")
MODEL_STEM = library_facts.model_stem(library_facts.MODEL_DIR, "SEQUENCE")


CHANNELS = (24, 32, 48, 64, 128)    # of the hidden layers at width 1


def build_model(width=1.5):
    """Input 3 x 160 x 40 (length x height); output 84 x 40 x 1. width
    scales the number of channels of every hidden layer."""
    def block(cin, cout, k=(3, 3), p=(1, 1), s=1):
        return [nn.Conv2d(cin, cout, k, stride=s, padding=p), nn.BatchNorm2d(cout), nn.ReLU(inplace=True)]
    c1, c2, c3, c4, c5 = [int(round(c * width)) for c in CHANNELS]
    return nn.Sequential(
        *block(3, c1, p=(1, 1), s=2),                                  # 80 x 20
        *block(c1, c2), nn.MaxPool2d(2, 2, ceil_mode=True),            # 40 x 10
        *block(c2, c3), *block(c3, c4),
        nn.MaxPool2d((1, 2), (1, 2), ceil_mode=True),                  # 40 x 5
        *block(c4, c5, (1, 5), (0, 0)),                                # 40 x 1
        *block(c5, c5, (5, 1), (2, 0)),                                # context along the plate
        nn.Dropout(0.1),
        nn.Conv2d(c5, NUM_CLASSES, 1),                                 # 84 x 40 x 1
    )


def load_exported(stem):
    """The exported reader at stem as a PyTorch model in eval mode, its width
    read from its first layer."""
    first = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel").getParam("conv1", 0)
    model = build_model(first.shape[0] / float(CHANNELS[0]))
    caffe_export.init_from_exported(model, stem)
    return model.eval()


def augment_real(rng, img):
    """Small geometric jitter, looser vertical margins and camera noise for a
    real crop, so it is not learnt as it stands."""
    h, w = img.shape[:2]
    if rng.random() < 0.5:
        # a slightly different view of the plate: each corner moves a little
        src = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
        dst = src + np.float32(rng.normal(0, 1, (4, 2)) * [0.02 * w, 0.06 * h])
        img = cv2.warpPerspective(img, cv2.getPerspectiveTransform(src, dst), (w, h),
                                  borderMode=cv2.BORDER_REPLICATE)
    top, bottom = [int(rng.uniform(-0.05, 0.25) * h) if rng.random() < 0.5 else 0 for _ in range(2)]
    left, right = [int(rng.uniform(-0.03, 0.05) * w) for _ in range(2)]
    img = cv2.copyMakeBorder(img, max(0, top), max(0, bottom), max(0, left), max(0, right), cv2.BORDER_REPLICATE)
    img = img[max(0, -top):img.shape[0] - max(0, -bottom), max(0, -left):img.shape[1] - max(0, -right)]
    hh, ww = img.shape[:2]
    # now and then tilted so far that the ends leave the frame, as a tilted
    # plate's ends leave the detector's band
    angle = rng.uniform(-9, 9) if rng.random() < 0.3 else rng.normal(0, 2.0)
    m = cv2.getRotationMatrix2D((ww / 2, hh / 2), angle, rng.uniform(0.95, 1.05))
    m[0, 1] += rng.normal(0, 0.05)
    img = cv2.warpAffine(img, m, (ww, hh), borderMode=cv2.BORDER_REPLICATE)
    if rng.random() < 0.5:
        img = plates.augment_photometric(rng, img)
    return img


STEPS = 40          # output steps; step t covers rows 4t..4t+3 of the 160
IGNORE = -100


def step_targets(fractions, classes):
    """Per-step classes for a rendered plate: the two steps nearest each
    character's centre carry it, everything else is blank except that the
    step just outside such a pair is left free where a blank still remains
    between two characters (so repeated characters stay apart). This
    alignment gets the network reading quickly; CTC, which needs no
    alignment, is trained alongside."""
    target = np.full(STEPS, library_inputs.BLANK, np.int64)
    starts = [int(np.floor(centre * STEPS - 0.5)) for _, centre, _ in fractions]
    bounds = [-3] + starts + [STEPS + 2]
    for i in range(1, len(bounds)):
        first, last = bounds[i - 1] + 2, bounds[i] - 1      # the steps between two pairs
        if last - first + 1 >= 3:
            for s in (first, last):
                if 0 <= s < STEPS:
                    target[s] = IGNORE
    for t, c in zip(starts, classes):
        for s in (t, t + 1):
            if 0 <= s < STEPS:
                target[s] = c
    return target


def rendered_views(rng, plate):
    """Two views of a rendered plate with their step targets: rendering is
    the slow part."""
    for _ in range(2):
        img, text, fractions = synthetic.plate_crop(rng, plate, positions=True)
        target = step_targets(fractions, library_inputs.encode(text))
        yield torch.from_numpy(library_inputs.sequence_blob(img)), text, target


class GlyphSamples:
    """Plates drawn with real glyphs: half on rendered plates, half on real
    training plates; the province damaged at damage_rate."""

    def __init__(self, bank, damage_rate=0.0):
        self.bank, self.damage_rate = bank, damage_rate
        self.glyphs = glyph_plates.glyph_source(bank)
        self.real_backgrounds = bool(glyph_plates.level_hosts(bank))

    def draw(self, rng):
        if self.real_backgrounds and rng.random() < 0.5:
            img, text = glyph_plates.real_plate(rng, self.bank, self.glyphs, self.damage_rate)
            yield torch.from_numpy(library_inputs.sequence_blob(augment_real(rng, img))), text, \
                np.full(STEPS, IGNORE, np.int64)
        else:
            yield from rendered_views(rng, glyph_plates.rendered_plate(rng, self.glyphs, self.damage_rate))


class Samples(torch.utils.data.IterableDataset):
    """Endless (blob, text, step targets) triples: rendered plates, plus real
    training crops (no step targets) at the given rate, plus plates drawn
    with real glyphs (GlyphSamples) at glyph_rate."""

    def __init__(self, seed, real_rate, real, cuts=None, shuffle_rate=0.0, donor_rate=0.0, tail_cut=0.0,
                 real_weights=None, glyphs=None, glyph_rate=0.0):
        self.seed, self.real_rate, self.real, self.real_weights = seed, real_rate, real, real_weights
        self.cuts, self.shuffle_rate, self.donor_rate, self.tail_cut = cuts, shuffle_rate, donor_rate, tail_cut
        self.glyphs, self.glyph_rate = glyphs, glyph_rate

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info else 0])
        while True:
            if self.glyphs and rng.random() < self.glyph_rate:
                yield from self.glyphs.draw(rng)
            elif self.real and rng.random() < self.real_rate:
                k = int(rng.choice(len(self.real), p=self.real_weights))
                img, text = self.real[k]
                if self.cuts and self.cuts[k] and rng.random() < self.shuffle_rate:
                    j = int(rng.integers(len(self.real)))
                    donor = (*self.real[j], self.cuts[j]) if self.cuts[j] and rng.random() < self.donor_rate else None
                    img, text = shuffle_characters(rng, img, text, self.cuts[k], donor, self.tail_cut)
                img = augment_real(rng, img)
                yield torch.from_numpy(library_inputs.sequence_blob(img)), text, np.full(STEPS, IGNORE, np.int64)
            else:
                yield from rendered_views(rng, plates.render_plate(rng))


def collate(batch):
    blobs = torch.stack([b for b, _, _ in batch])
    labels = [library_inputs.encode(t) for _, t, _ in batch]
    targets = torch.tensor([c for l in labels for c in l], dtype=torch.long)
    lengths = torch.tensor([len(l) for l in labels], dtype=torch.long)
    steps = torch.from_numpy(np.stack([s for _, _, s in batch]))
    return blobs, targets, lengths, steps


def greedy_decode(scores):
    """Best paths of N x C x T scores without the library's first-two rule
    (used for monitoring)."""
    return [library_inputs.best_path_text(row.T) for row in scores.detach().numpy()]


def province_weights(items, balance):
    """Sampling weights of the real plates: each plate weighs
    1 / (plates of its province) ** balance, so the one province that fills
    most of the crops does not become the reader's prior."""
    counts = {}
    for _, text in items:
        counts[text[0]] = counts.get(text[0], 0) + 1
    w = np.array([counts[text[0]] ** -balance for _, text in items])
    return w / w.sum()


def evaluate(model, items):
    """Exact greedy reads of [(image, text)]."""
    model.eval()
    correct = 0
    with torch.no_grad():
        for i in range(0, len(items), 64):
            chunk = items[i:i + 64]
            blobs = torch.stack([torch.from_numpy(library_inputs.sequence_blob(img)) for img, _ in chunk])
            texts = greedy_decode(model(blobs)[:, :, :, 0])
            correct += sum(int(a == t) for a, (_, t) in zip(texts, chunk))
    caffe_export.train_mode(model)
    return correct / max(1, len(items))


def export(model, stem=MODEL_STEM, logit_scale=1.0, score_power=1.0):
    """Writes the Caffe files. logit_scale multiplies the last layer's
    weights and bias, so its outputs before the softmax: below 1 it spreads
    the scores (a temperature T is a logit_scale of 1 / T); the best class
    of every step stays the same. score_power
    raises the probabilities to a power (order within a step unchanged):
    above 1 one doubtful character pulls the plate's mean score down more."""
    model.eval()
    if logit_scale != 1.0:
        model = copy.deepcopy(model)
        last = model[-1]
        with torch.no_grad():
            last.weight.mul_(logit_scale)
            last.bias.mul_(logit_scale)
    caffe_export.export_sequential(model, "SegmentationFree", (1, 3, 160, 40), stem, softmax=True,
                                   score_power=score_power)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=700, help="synthetic-only steps")
    ap.add_argument("--finetune-steps", type=int, default=1500, help="steps with real crops mixed in")
    ap.add_argument("--real-rate", type=float, default=0.25)
    ap.add_argument("--more", type=int, default=0,
                    help="further mixed steps after the schedule, cosine from --more-lr down to 0")
    ap.add_argument("--more-lr", type=float, default=8e-4)
    ap.add_argument("--shuffle-rate", type=float, default=0.0,
                    help="share of real crops whose letters and digits are put in a new order")
    ap.add_argument("--scene-plates", action="store_true",
                    help="also fine-tune on the labelled plates of the training half of the real scenes")
    ap.add_argument("--province-balance", type=float, default=0.0,
                    help="real plates are drawn with weight 1 / (plates of their province) ** this")
    ap.add_argument("--donor-rate", type=float, default=0.3,
                    help="share of those that take one or two characters from another crop")
    ap.add_argument("--tail-cut", type=float, default=0.3,
                    help="share of those whose right margin is cut off")
    ap.add_argument("--glyph-rate", type=float, default=0.0,
                    help="share of samples drawn with real glyphs cut from the training plates (all phases)")
    ap.add_argument("--glyph-reader", default=glyph_bank.READER_STEM,
                    help="stem of the exported reader whose alignment cuts the glyphs (a run that writes "
                         "model/ should point this at a copy, or a resumed run cuts with its own export)")
    ap.add_argument("--province-damage", type=float, default=0.0,
                    help="share of the real-glyph plates whose province is blurred, covered or cut, "
                         "labelled in full")
    ap.add_argument("--temperature", type=float, default=1.0,
                    help="exported scores are the softmax of the last layer's outputs divided by this")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--width", type=float, default=1.5, help="channel multiplier of the network")
    ap.add_argument("--checkpoint", default=CHECKPOINT)
    ap.add_argument("--out", default=MODEL_STEM, help="stem of the Caffe files written")
    ap.add_argument("--init", help="fine-tune: start from this exported network (stem of its Caffe files)")
    ap.add_argument("--export", action="store_true", help="only export the saved checkpoint")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    model = build_model(args.width)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    total = args.steps + args.finetune_steps
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=total, pct_start=0.05)
    step = checkpoints.resume_or_initialise(args.checkpoint, model, opt, sched, args.init,
                                           None if args.export else checkpoints.recipe(args))
    if args.temperature <= 0:
        raise SystemExit("train_sequence: --temperature must be positive")
    logit_scale = 1.0 / args.temperature
    if args.export:
        export(model, args.out, logit_scale)
        return

    train_real = [(realdata.read_image(p), t) for p, t in realdata.crops("train")]
    val_crops = [(realdata.read_image(p), t) for p, t in realdata.crops("val")]
    print("real crops: %d for fine-tuning, %d to validate" % (len(train_real), len(val_crops)), flush=True)
    val_scenes = []
    if args.scene_plates:
        scene_train = library_inputs.scene_plates("train", rng=np.random.default_rng(args.seed), copies=4)
        val_scenes = library_inputs.scene_plates("val")
        train_real += scene_train
        print("scene plates: %d cuts for fine-tuning, %d to validate" % (len(scene_train), len(val_scenes)),
              flush=True)
    weights = province_weights(train_real, args.province_balance) if train_real else None
    glyphs = None
    if args.glyph_rate > 0:
        bank = glyph_bank.load_or_build(args.glyph_reader)
        print("\n".join(glyph_bank.report(bank)), flush=True)
        glyphs = GlyphSamples(bank, args.province_damage)

    ctc = nn.CTCLoss(blank=library_inputs.BLANK, zero_infinity=True)
    framewise = nn.CrossEntropyLoss(ignore_index=IGNORE)
    caffe_export.train_mode(model)
    started = time.time()
    end = total + args.more

    def set_more_lr(step):
        if step >= total:
            for group in opt.param_groups:
                group["lr"] = args.more_lr * 0.5 * (1 + np.cos(np.pi * (step - total) / max(1, args.more)))

    set_more_lr(step)
    while step < end:
        finetune = step >= args.steps
        # the cut points follow the model as it learns: aligned afresh for each chunk of steps
        cuts = character_cuts(model, train_real) if finetune and args.shuffle_rate > 0 else None
        if cuts:
            print("aligned %d of %d real crops" % (sum(c is not None for c in cuts), len(cuts)), flush=True)
        data = Samples(args.seed * 1000 + step, args.real_rate if finetune else 0.0, train_real,
                       cuts, args.shuffle_rate, args.donor_rate, args.tail_cut, weights, glyphs, args.glyph_rate)
        loader = torch.utils.data.DataLoader(data, batch_size=args.batch, collate_fn=collate,
                                             **synthetic.loader_options(args.workers))
        phase_end = args.steps if not finetune else end
        if cuts:
            phase_end = min(end, (step // 500 + 1) * 500)
        for blobs, targets, lengths, steps in loader:
            scores = model(blobs)[:, :, :, 0]                     # N x C x T
            logp = scores.log_softmax(1).permute(2, 0, 1)          # T x N x C
            in_len = torch.full((blobs.shape[0],), logp.shape[0], dtype=torch.long)
            loss = ctc(logp, targets, in_len, lengths)
            if (steps != IGNORE).any():
                loss = loss + framewise(scores, steps)
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            if step < total:
                sched.step()
            step += 1
            set_more_lr(step)
            if step % 50 == 0:
                print("step %d loss %.4f lr %.5f %.1f min" % (step, loss.item(), opt.param_groups[0]["lr"],
                                                                (time.time() - started) / 60), flush=True)
            if step % 500 == 0 or step == phase_end:
                checkpoints.save_run(args.checkpoint, model, opt, sched, step, checkpoints.recipe(args))
                if val_crops:
                    print("step %d validation crops exact (greedy): %.3f" % (step, evaluate(model, val_crops)),
                          flush=True)
                if val_scenes:
                    print("step %d validation scene plates exact (greedy): %.3f"
                          % (step, evaluate(model, val_scenes)), flush=True)
                # Only the finished network is exported: args.out is
                # usually model/, which the programs load.
                caffe_export.train_mode(model)
            if step >= phase_end:
                break
    export(model, args.out, logit_scale)
    print("done in %.1f min" % ((time.time() - started) / 60), flush=True)


if __name__ == "__main__":
    main()
