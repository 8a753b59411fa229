"""The plate cascade's curve: how the detector and the whole recogniser fare
on labelled scenes as stages are added, to choose how many stages to ship.

    /usr/bin/python3 training/cascade_curve.py --work training/work/cascade \
        --stages 12,14,16,18,20 [--part val] [--stumps]

For each stage count the cascade in --work (state.json, as train_cascade.py
saves it) is cut to its first stages and measured two ways: raw boxes from
cv2.CascadeClassifier with the detector's parameters, widened as detection
widens them; and the system's path, lpr_recognize on a copy of the model
folder holding the cut cascade (widening, merging, trim, read). --stumps
adds the stumps evaluated per window on the scenes letterboxed into
1280 x 720 frames.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import realdata  # noqa: E402
import train_cascade  # noqa: E402
from cascade import geometry  # noqa: E402


def raw_figures(xml_path, paths, groundtruth):
    """Found rate and boxes on no plate per image of the widened raw boxes."""
    cc = cv2.CascadeClassifier(xml_path)
    n_plates = n_found = n_stray = 0
    for path in paths:
        img = realdata.read_image(path)
        grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        boxes = cc.detectMultiScale(grey, 1.1, 3, cv2.CASCADE_SCALE_IMAGE, library_facts.DETECTION_MIN_SIZE,
                                    library_facts.DETECTION_MAX_SIZE)
        rects = [geometry.widen(b, grey.shape[0], grey.shape[1]) for b in boxes]
        truth = groundtruth[os.path.basename(path)]
        n_plates += len(truth)
        n_found += sum(bool(hits) for hits in eval_scenes.hits_per_plate(rects, truth))
        n_stray += sum(eval_scenes.found_plate(r, truth) is None for r in rects)
    return n_found / max(n_plates, 1), n_stray / max(len(paths), 1)


def model_folder_with(cascade_xml, models, tmp):
    """A copy of the model folder (by links) whose cascade is cascade_xml."""
    folder = os.path.join(tmp, "models")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(models):
        if name != os.path.basename(library_facts.detector_file(models)):
            target = os.path.join(folder, name)
            if not os.path.exists(target):
                os.symlink(os.path.abspath(os.path.join(models, name)), target)
    shutil.copyfile(cascade_xml, library_facts.detector_file(folder))
    return folder


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(library_facts.REPO_DIR, "training", "work", "cascade"),
                    help="the cascade's training folder")
    ap.add_argument("--stages", required=True, help="comma-separated stage counts")
    ap.add_argument("--models", default=library_facts.MODEL_DIR, help="the other models of the path")
    ap.add_argument("--lpr", default="build/tools/lpr_recognize")
    ap.add_argument("--part", choices=realdata.PARTS, default="val")
    ap.add_argument("--stumps", action="store_true", help="also count stumps evaluated per window")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()

    with open(os.path.join(args.work, "state.json")) as f:
        state = json.load(f)
    cascade, features = train_cascade.load_state(state)
    history = state.get("history", [])
    groundtruth = realdata.load_groundtruth()
    paths = [os.path.join(realdata.SCENES_DIR, n) for n in realdata.scene_split(groundtruth, args.part)]
    cv2.setNumThreads(2)
    rows = []
    print("| stages | stumps | held-aside windows kept | raw: found | raw: boxes on no plate / image "
          "| path: found | path: read exactly | path: false candidates / image "
          "| path: accepted on no plate / image | found with characters > 18 rows"
          + (" | stumps per window |" if args.stumps else " |"))
    print("|" + "---|" * (11 if args.stumps else 10))
    for n in (int(v) for v in args.stages.split(",")):
        if n > len(cascade.stages):
            print(f"(only {len(cascade.stages)} stages trained)")
            break
        with tempfile.TemporaryDirectory() as tmp:
            xml = os.path.join(tmp, "cut.xml")
            with open(xml, "w") as f:
                f.write(cascade.to_xml(features, n))
            raw_found, raw_stray = raw_figures(xml, paths, groundtruth)
            results, _, _ = eval_scenes.run_lpr(args.lpr, model_folder_with(xml, args.models, tmp), paths)
            fig = eval_scenes.score(results, groundtruth)
            kept = float(np.prod([h.get("hit", np.nan) for h in history[:n]])) if len(history) >= n else float("nan")
            row = {"stages": n, "stumps": sum(len(w) for _, w in cascade.stages[:n]),
                   "held_aside_kept": kept, "raw_found": raw_found, "raw_stray_per_image": raw_stray,
                   "found": fig["found_rate"], "exact": fig["exact_rate"],
                   "false_per_image": fig["false_candidates_per_image"],
                   "accepted_no_plate_per_image": fig["accepted_on_no_plate_per_image"],
                   "tall": fig["found_with_characters_over_18_rows"],
                   "found_by_class": fig["found_by_class"], "misses": fig["misses"]}
            if args.stumps:
                frames = [eval_scenes.letterboxed(realdata.read_image(p)) for p in paths]
                row["stumps_per_window"] = eval_scenes.stumps_per_window(xml, frames)
        rows.append(row)
        cells = [str(n), str(row["stumps"]), f"{kept:.3f}", f"{raw_found:.1%}", f"{raw_stray:.2f}",
                 f"{row['found']:.1%}", f"{row['exact']:.1%}", f"{row['false_per_image']:.2f}",
                 f"{row['accepted_no_plate_per_image']:.3f}", f"{row['tall']:.1%}"]
        if args.stumps:
            cells.append(f"{row['stumps_per_window']:.2f}")
        print("| " + " | ".join(cells) + " |", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
