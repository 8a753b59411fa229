"""Trains the plate detector, a boosted cascade of multi-block LBP stumps
(or trees, or Haar stumps with --features haar), and writes it as
model/cascade.xml for cv::CascadeClassifier.

    nice -n 10 /usr/bin/python3 training/train_cascade.py \
        --work training/work/cascade --out model/cascade.xml

Each finished stage is saved in --work (state.json), and the XML is
rewritten after every stage, so an interrupted run resumes where it
stopped. See docs/models.md for the data and the figures.
"""

import argparse
import json
import os
import pickle
import time

import cv2
import numpy as np

import library_facts
import realdata
import recipe
from cascade import boost, haar, lbp, samples


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def build_positives(args, rng, groundtruth, train_names):
    """Positive windows, and for each the plate it was cut from: windows of
    one plate are held aside together, or the held-aside share would see
    near-copies of the windows learnt from."""
    path = os.path.join(args.work, "positives.npy")
    groups_path = os.path.join(args.work, "positive_groups.npy")
    if os.path.exists(path) and os.path.exists(groups_path):
        return np.load(path), np.load(groups_path)
    log("rendering positives")
    pos = samples.scene_positives(rng, train_names, groundtruth, args.per_plate)
    groups = [i // args.per_plate for i in range(len(pos))]
    log(f"  {len(pos)} from real scene plates")
    crops = samples.crop_positives(rng, args.crops, args.per_crop)
    first = len(pos) // max(args.per_plate, 1) + 1
    groups += [first + i // max(args.per_crop, 1) for i in range(len(crops))]
    pos += crops
    log(f"  {len(crops)} from real plate crops")
    rendered = samples.rendered_on_scenes(rng, train_names, groundtruth, args.rendered_scenes)
    log(f"  {len(rendered)} rendered plates over scene plates")
    rendered += samples.rendered_on_photos(rng, args.rendered_photos)
    log(f"  {args.rendered_photos} rendered plates on photographs")
    first = max(groups, default=-1) + 1
    groups += list(range(first, first + len(rendered)))
    pos = np.stack(pos + rendered)
    groups = np.asarray(groups, np.int64)
    # Whole files or none: a run stopped while writing must resume.
    for target, array in ((path, pos), (groups_path, groups)):
        with open(target + ".tmp", "wb") as f:
            np.save(f, array)
        os.replace(target + ".tmp", target)
    return pos, groups


def held_aside(groups, share, seed):
    """A mask of the positives whose plates the stages never learn from;
    they set each stage's threshold."""
    ids = np.unique(groups)
    rng = np.random.default_rng(seed)
    chosen = rng.choice(ids, int(round(share * len(ids))), replace=False)
    return np.isin(groups, chosen)


def load_negative_images(args, groundtruth, train_names):
    """Decoding the large wallpapers is slow: keep the grey pictures."""
    path = os.path.join(args.work, "negative_images.pickle")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    images = samples.negative_images(train_names, groundtruth)
    with open(path + ".tmp", "wb") as f:
        pickle.dump(images, f, protocol=4)
    os.replace(path + ".tmp", path)
    return images


def load_state(state):
    """(cascade, features) of a saved state, of either kind."""
    kind = haar.Cascade if state.get("kind") == haar.Cascade.kind else lbp.Cascade
    return kind.from_state(state)


def feature_values(cascade, windows, features):
    """What the stumps look at: LBP codes, or Haar values (NaN rows: flat
    windows, which OpenCV rejects before any stage)."""
    if isinstance(cascade, haar.Cascade):
        return haar.usable_values(np.stack(windows), features)
    return lbp.compute_codes(np.stack(windows), features)


def keep_recipe(args):
    """A work folder's stages, positives and pictures go on only with the
    options they were made with; only the stage count may grow."""
    wanted = {k: v for k, v in recipe.recipe(args).items() if k != "stages"}
    path = os.path.join(args.work, "recipe.json")
    if os.path.exists(path):
        with open(path) as f:
            recipe.check_recipe(args.work, json.load(f), wanted)
        return
    with open(path + ".tmp", "w") as f:
        json.dump(wanted, f, indent=1)
    os.replace(path + ".tmp", path)


def train_stage(args, cascade, pos, neg, hold, early):
    hit_rate = args.early_hit_rate if early else args.min_hit_rate
    false_alarm = args.early_false_alarm if early else args.max_false_alarm
    if isinstance(cascade, haar.Cascade):
        # flat windows never reach a stage: they teach nothing
        usable = lambda v: None if v is None else v[~np.isnan(v[:, 0])]  # noqa: E731
        return haar.train_stage(usable(pos), usable(neg), hit_rate, false_alarm, hold=usable(hold),
                                max_weak=args.max_weak)
    return boost.train_stage(pos, neg, hit_rate, false_alarm, hold_codes=hold, depth=args.depth,
                             max_weak=args.max_weak, log=lambda m: None)


def save_state(args, cascade, features, extra):
    state = cascade.to_state(features)
    state.update(extra)
    tmp = os.path.join(args.work, "state.json.tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, os.path.join(args.work, "state.json"))
    xml = cascade.to_xml(features)
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(xml)
    os.replace(tmp, args.out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(library_facts.REPO_DIR, "training", "work", "cascade"),
                    help="training state and sample cache")
    ap.add_argument("--out", default=library_facts.detector_file(library_facts.MODEL_DIR))
    ap.add_argument("--stages", type=int, default=20)
    ap.add_argument("--min-hit-rate", type=float, default=0.995)
    ap.add_argument("--max-false-alarm", type=float, default=0.5)
    ap.add_argument("--early-stages", type=int, default=0,
                    help="stages that every window pays most for, trained with the --early-* targets")
    ap.add_argument("--early-hit-rate", type=float, default=0.993)
    ap.add_argument("--early-false-alarm", type=float, default=0.4)
    ap.add_argument("--features", choices=("lbp", "haar"), default="lbp",
                    help="what the weak classifiers look at: LBP codes, or Haar features (dearer to "
                         "train, but they reject more background per evaluation)")
    ap.add_argument("--haar-features", type=int, default=12000,
                    help="Haar features drawn at random from all of those that fit the window (a run "
                         "going on from another's stages draws more beside theirs up to this count)")
    ap.add_argument("--max-weak", type=int, default=100,
                    help="most weak classifiers in a stage (a stage that reaches it keeps more false alarms)")
    ap.add_argument("--depth", type=int, choices=(1, 2), default=1,
                    help="LBP weak classifiers: stumps (1) or trees of three nodes (2)")
    ap.add_argument("--reject-stages", type=int, default=0,
                    help="first stages made of one rejecting stump each (every window pays for them)")
    ap.add_argument("--reject-loss", type=float, default=0.003,
                    help="largest share of the positives a rejecting stump may lose")
    ap.add_argument("--negatives", type=int, default=6000, help="negatives per stage")
    ap.add_argument("--per-plate", type=int, default=40, help="windows per real training plate")
    ap.add_argument("--rendered-scenes", type=int, default=2500)
    ap.add_argument("--rendered-photos", type=int, default=2500)
    ap.add_argument("--scenes", choices=("train", "trainval", "none"), default="train",
                    help="labelled scenes to learn from (the others measure the detector)")
    ap.add_argument("--crops", choices=("train", "trainval", "none"), default="train",
                    help="real plate crops to learn from")
    ap.add_argument("--per-crop", type=int, default=8, help="windows per real crop")
    ap.add_argument("--min-false-alarm", type=float, default=2e-7,
                    help="stop when the cascade's false-alarm rate on negatives falls below this")
    ap.add_argument("--near-share", type=float, default=0.25,
                    help="largest share of negatives taken from beside the plates")
    ap.add_argument("--near-from", type=int, default=1,
                    help="first stage that learns from the windows beside the plates: they are rare in a "
                         "frame, so rejecting them in a late stage costs little, and early stages that "
                         "must tell them from plates grow long")
    ap.add_argument("--hold-share", type=float, default=0.0,
                    help="share of the positive plates held aside to set the stages' thresholds (0: none)")
    ap.add_argument("--hold-from", type=int, default=0,
                    help="first stage whose threshold the held-aside plates set; the ones before keep "
                         "their hit rate on the plates they learn from, which costs every window less")
    ap.add_argument("--small-share", type=float, default=0.0,
                    help="share of positives shown as distant plates, 50-80 pixels wide")
    ap.add_argument("--wide-tilt-share", type=float, default=0.0,
                    help="share of positives tilted by 8 to 12 degrees")
    ap.add_argument("--offset-share", type=float, default=0.0,
                    help="share of the windows beside the plates that are shifted off the band or much wider")
    ap.add_argument("--wide-shift-share", type=float, default=0.0,
                    help="share of those that are both larger than the band and shifted sideways")
    ap.add_argument("--mining", choices=("whole", "even", "one-scale"), default="whole",
                    help="scan whole pictures at every scale (even: and draw the hits so that every "
                         "scale counts alike), or one scale per scan (the shipped LBP file's recipe, "
                         "10 to 20 times slower)")
    ap.add_argument("--mirror-share", type=float, default=0.0,
                    help="share of mining scans that see the picture flipped left to right")
    ap.add_argument("--start-from", metavar="XML_OR_STATE",
                    help="an LBP cascade, or another run's state.json (LBP or Haar), whose first --start-stages "
                         "stages this run keeps and goes on from (when --work holds no state yet)")
    ap.add_argument("--start-stages", type=int, default=0)
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    keep_recipe(args)
    samples.Spread.small_share, samples.Spread.wide_tilt_share = args.small_share, args.wide_tilt_share
    cv2.setNumThreads(2)

    groundtruth = realdata.load_groundtruth()
    train_names = [] if args.scenes == "none" else realdata.scene_split(groundtruth, args.scenes)
    if args.crops == "none":
        args.per_crop = 0
        args.crops = "train"
    if args.features == "haar":
        if args.depth != 1 or args.reject_stages:
            ap.error("--features haar trains stumps only (no --depth 2, no --reject-stages)")
        every = haar.all_features()
        chosen = np.random.default_rng(args.seed).choice(len(every), min(args.haar_features, len(every)),
                                                         replace=False)
        features = [every[i] for i in sorted(chosen)]
        cascade = haar.Cascade()
    else:
        features = lbp.all_features()
        cascade = lbp.Cascade()
    state_path = os.path.join(args.work, "state.json")
    history = []
    if os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
        cascade, features = load_state(state)
        if cascade.kind != args.features:
            ap.error(f"{state_path} holds an {cascade.kind} cascade, not {args.features}")
        history = state.get("history", [])
        log(f"resuming after stage {len(cascade.stages)}")
    elif args.start_from:
        if args.start_from.endswith(".json"):
            with open(args.start_from) as f:
                cascade, features = load_state(json.load(f))
        elif args.features == "lbp":
            cascade, features = lbp.from_xml(args.start_from)
        else:
            ap.error("--start-from takes a Haar cascade as its run's state.json")
        if cascade.kind != args.features:
            ap.error(f"{args.start_from} holds an {cascade.kind} cascade, not {args.features}")
        if not 0 < args.start_stages <= len(cascade.stages):
            ap.error(f"--start-stages must be 1 to {len(cascade.stages)}, the stages of {args.start_from}")
        del cascade.stages[args.start_stages:]
        if cascade.kind == "haar" and len(features) < args.haar_features:
            features = features + haar.more_features(features, args.haar_features - len(features), args.seed)
            log(f"{len(features)} Haar features: the {args.start_from} ones and more drawn at random")
        history = [{"stage": i, "weak": len(w), "from": os.path.basename(args.start_from)}
                   for i, (_, w) in enumerate(cascade.stages)]
        log(f"starting from the first {args.start_stages} stages of {args.start_from}")

    rng = np.random.default_rng(args.seed + 1000 * len(cascade.stages))
    pos, groups = build_positives(args, np.random.default_rng(args.seed), groundtruth, train_names)
    hold = held_aside(groups, args.hold_share, args.seed) if args.hold_share > 0 else np.zeros(len(pos), bool)
    log(f"{len(pos)} positive windows ({hold.sum()} held aside); {len(features)} features")
    pos_codes = feature_values(cascade, pos, features)
    neg_images = load_negative_images(args, groundtruth, train_names)
    log(f"{len(neg_images)} negative images")
    xml_path = os.path.join(args.work, "partial.xml")

    while len(cascade.stages) < args.stages:
        t0 = time.time()
        si = len(cascade.stages)
        keep = cascade.accept(pos_codes)
        p = pos_codes[keep & ~hold]
        h = pos_codes[keep & hold] if hold.any() and si >= args.hold_from else None
        if hold.any():
            log(f"stage {si}: the cascade so far keeps {(keep & hold).sum() / hold.sum():.4f} "
                f"of the held-aside positives")
        if si == 0:
            neg = samples.random_windows(rng, neg_images, args.negatives)
            far = 1.0
        else:
            with open(xml_path, "w") as f:
                f.write(cascade.to_xml(features))
            neg, scanned, hits = samples.mine(rng, neg_images, xml_path, args.negatives,
                                              whole=args.mining != "one-scale", mirror_share=args.mirror_share,
                                              even_scales=args.mining == "even")
            far = hits / max(scanned, 1)
            # hard cases next to the plates, as many as pass the cascade
            near = []
            if si >= args.near_from:
                near = samples.plate_context_windows(rng, neg_images, 60000, args.offset_share,
                                                     args.wide_shift_share)
                near = [w for w, ok in zip(near, cascade.accept_windows(near, features)) if ok]
                near = near[:int(args.negatives * args.near_share)]
                log(f"stage {si}: {len(near)} windows beside plates pass the cascade")
            neg = neg[:args.negatives - len(near)] + near
            if len(neg) < args.negatives // 4:
                log(f"stage {si}: only {len(neg)} negatives left to mine; stopping")
                break
        neg_codes = feature_values(cascade, neg, features)
        agree = cascade.accept(neg_codes).mean()
        log(f"stage {si}: {len(p)} positives, {len(neg)} negatives "
            f"(cascade false-alarm rate so far {far:.2e}; own evaluation accepts {agree:.3f} of them)")
        if si > 0 and far < args.min_false_alarm:
            log("false-alarm rate reached; stopping")
            break
        early = si < args.reject_stages + args.early_stages
        if si < args.reject_stages:
            thr, weaks, hit, fa = boost.rejection_stage(p, neg_codes, args.reject_loss)
        else:
            thr, weaks, hit, fa = train_stage(args, cascade, p, neg_codes, h, early)
        cascade.stages.append((thr, weaks))
        history.append({"stage": si, "weak": len(weaks), "evaluations": cascade.evaluations(si),
                        "hit": hit, "false_alarm": fa,
                        "positives": int(len(p)), "held_aside": 0 if h is None else int(len(h)), "cascade_far_before": far,
                        "seconds": round(time.time() - t0, 1)})
        log(f"stage {si}: {len(weaks)} weak classifiers ({cascade.evaluations(si)} evaluations), "
            f"hit {hit:.4f}, false alarm {fa:.4f}, "
            f"{time.time() - t0:.0f} s")
        save_state(args, cascade, features, {"history": history})
    log(f"done: {len(cascade.stages)} stages in {args.out}")


if __name__ == "__main__":
    main()
