"""Measures the plate detector (and, with the reader networks, the whole
recogniser) on the labelled real scenes, through tools/lpr_recognize.

    /usr/bin/python3 training/eval_scenes.py --lpr build/tools/lpr_recognize \
        --models model [--part test|val|train|trainval|all] [--timing]

A ground-truth plate counts as found when a returned rectangle contains the
centre of its box and overlaps the box with IoU >= 0.25 (returned rectangles
are the widened detections, so a perfect hit scores about 0.5). A returned
rectangle that finds no plate is a false candidate. A plate is read exactly
when a rectangle that finds it carries its text. A reading is accepted as
the monitor accepts it (lpr_recognize's "accepted": confidence above 0.85
and the plate format). --part
picks the scenes (see realdata.py): "test" is the held-out half, "val" the part for choices.
--timing adds detection-only timings (ms per megapixel) with OpenCV's own
classifier and the detection's parameters.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_facts  # noqa: E402
import reading_figures  # noqa: E402
import realdata  # noqa: E402

def iou(a, b):
    ix = max(0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    return inter / float(a[2] * a[3] + b[2] * b[3] - inter)


def finds(rect, plate):
    """Whether a returned rectangle finds a ground-truth plate."""
    box = (plate["x"], plate["y"], plate["w"], plate["h"])
    cx, cy = box[0] + box[2] / 2.0, box[1] + box[3] / 2.0
    x, y, w, h = rect
    inside = x <= cx < x + w and y <= cy < y + h
    return inside and iou(rect, box) >= 0.25


def found_plate(rect, truth):
    """The index of the labelled plate a returned rectangle finds, or None.
    A rectangle finds at most one plate, the one it overlaps most: two
    neighbouring plates merged into one candidate come back with one
    reading, and only one of them counts as found."""
    found = [(iou(rect, (p["x"], p["y"], p["w"], p["h"])), k) for k, p in enumerate(truth) if finds(rect, p)]
    return max(found)[1] if found else None


def hits_per_plate(rects, truth):
    """For every labelled plate, the indices of the rectangles that find it
    (found_plate): a plate may be found by several rectangles, a rectangle
    finds one plate at most."""
    hits = [[] for _ in truth]
    for i, rect in enumerate(rects):
        k = found_plate(rect, truth)
        if k is not None:
            hits[k].append(i)
    return hits


# A plate's characters are 90 mm tall on a 140 mm plate.
CHARACTER_SHARE = 90.0 / 140.0


def character_rows(rect, plate):
    """Rows the plate's characters span once the candidate rect is resized
    to the 36-row plate image, from the labelled rotated rectangle."""
    _, _, _, plate_h, _ = realdata.plate_pose(plate)
    return plate_h * CHARACTER_SHARE * 36.0 / rect[3]


# Found plates are also counted by the labelled plate's width in pixels and
# its tilt: distant and tilted plates are what the detector misses most.
WIDTH_BANDS = ((0, 80, "under 80"), (80, 150, "80-150"), (150, 1e9, "over 150"))
TILT_LIMIT = 8.0


def plate_classes(plate):
    """The width band and tilt class of a labelled plate."""
    _, _, pw, _, angle = realdata.plate_pose(plate)
    band = next(name for lo, hi, name in WIDTH_BANDS if lo <= pw < hi)
    tilt = abs((angle + 90.0) % 180.0 - 90.0)
    return [f"width {band}", f"tilt {'under' if tilt < TILT_LIMIT else 'over'} {TILT_LIMIT:g}"]


def plate_readings(results, groundtruth, folder):
    """[reading_figures.Reading] of every labelled plate through the system:
    the reading of a rectangle that finds it (one that carries its text
    first), or none. Colours are judged from the labelled box's pixels, as
    for the crops (realdata.plate_colour)."""
    out = []
    for name, cands in results.items():
        image = realdata.read_image(os.path.join(folder, name))
        truth = groundtruth[name]
        for p, indices in zip(truth, hits_per_plate([c["rect"] for c in cands], truth)):
            hits = sorted((cands[i] for i in indices), key=lambda c: c["text"] != p["plate"])
            best = hits[0] if hits else {"text": "", "accepted": False}
            x, y, w, h = (max(0, int(p[k])) for k in ("x", "y", "w", "h"))
            colour = realdata.plate_colour(image[y:y + h, x:x + w], p["plate"])
            out.append(reading_figures.Reading(p["plate"], best["text"], best["accepted"], colour))
    return out


def score(results, groundtruth):
    """results: {name: [{"text", "confidence", "rect"}, ...]}."""
    by_class = {}
    n_plates = n_found = n_exact = n_false = n_acc = n_acc_ok = n_acc_no_plate = n_tall = n_star = 0
    misses = []
    for name, cands in results.items():
        truth = groundtruth[name]
        n_plates += len(truth)
        for p, indices in zip(truth, hits_per_plate([c["rect"] for c in cands], truth)):
            hits = [cands[i] for i in indices]
            n_found += bool(hits)
            for c in plate_classes(p):
                by_class.setdefault(c, [0, 0])[0] += bool(hits)
                by_class[c][1] += 1
            n_exact += any(c["text"] == p["plate"] for c in hits)
            n_tall += any(character_rows(c["rect"], p) > 18 for c in hits)
            n_star += any("*" in c["text"] for c in hits)
            if not hits:
                misses.append((name, p["plate"]))
        for c in cands:
            k = found_plate(c["rect"], truth)
            n_false += k is None
            if c["accepted"]:
                n_acc += 1
                n_acc_ok += k is not None and truth[k]["plate"] == c["text"]
                n_acc_no_plate += k is None
    n_images = len(results)
    return {"images": n_images, "plates": n_plates, "found": n_found,
            "found_rate": n_found / max(n_plates, 1),
            "false_candidates_per_image": n_false / max(n_images, 1),
            "found_with_characters_over_18_rows": n_tall / max(n_found, 1),
            "found_read_with_a_star": n_star / max(n_found, 1),
            "exact": n_exact, "exact_rate": n_exact / max(n_plates, 1),
            "accepted": n_acc, "accepted_correct": n_acc_ok,
            "accepted_precision": n_acc_ok / n_acc if n_acc else None,
            "accepted_on_no_plate": n_acc_no_plate,
            "accepted_on_no_plate_per_image": n_acc_no_plate / max(n_images, 1),
            "found_by_class": {c: f"{k} of {n}" for c, (k, n) in sorted(by_class.items())},
            "misses": misses}


def run_lpr(lpr, models, paths, method="free"):
    out = subprocess.run([lpr, "--models", models, "--method", method] + paths, capture_output=True, text=True)
    if out.returncode not in (0, 1) or not out.stdout.strip():
        raise RuntimeError(f"lpr_recognize failed ({out.returncode}): {out.stderr.strip()}")
    results, ms, mpix = {}, [], []
    for line in out.stdout.splitlines():
        rec = json.loads(line)
        if "error" in rec:
            raise RuntimeError(f"lpr_recognize could not process {rec['image']}: {rec['error']}")
        results[os.path.basename(rec["image"])] = rec["plates"]
        ms.append(rec["ms"])
        mpix.append(rec["width"] * rec["height"] / 1e6)
    return results, np.array(ms), np.array(mpix)


def detection_timing(cascade_path, paths, repeats=3):
    """Detection alone, as the detector calls it, on every scene and on the
    scene letterboxed into a 1280 x 720 frame: median milliseconds per
    megapixel and median milliseconds per 1280 x 720 frame, each as wall
    time and as CPU time of this process (both threads; on a machine that
    others are using, CPU time / 2 is the better estimate of the wall time
    the detection needs on its own)."""
    cc = cv2.CascadeClassifier()
    if not cc.load(cascade_path):
        raise RuntimeError(f"cannot load {cascade_path}")

    def detect(img):
        grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        best = None
        for _ in range(repeats):
            w, c = time.perf_counter(), time.process_time()
            cc.detectMultiScale(grey, 1.1, 3, cv2.CASCADE_SCALE_IMAGE,
                                library_facts.DETECTION_MIN_SIZE, library_facts.DETECTION_MAX_SIZE)
            t = np.array([time.perf_counter() - w, time.process_time() - c]) * 1000.0
            best = t if best is None or t[0] < best[0] else best
        return best

    per_mp, hd = [], []
    for path in paths:
        img = realdata.read_image(path)
        per_mp.append(detect(img) / (img.shape[0] * img.shape[1] / 1e6))
        hd.append(detect(letterboxed(img)))
    per_mp, hd = np.median(per_mp, 0), np.median(hd, 0)
    return {"detect_ms_per_megapixel_median": float(per_mp[0]),
            "detect_cpu_ms_per_megapixel_median": float(per_mp[1]),
            "detect_ms_1280x720_median": float(hd[0]),
            "detect_cpu_ms_1280x720_median": float(hd[1]),
            "load_average": os.getloadavg()[0]}


def letterboxed(img, size=(1280, 720)):
    """The picture scaled into a grey frame of the given size, as a camera
    frame of the gate would hold it."""
    s = min(size[0] / img.shape[1], size[1] / img.shape[0])
    frame = np.full((size[1], size[0], 3), 80, np.uint8)
    small = cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
    y0, x0 = (size[1] - small.shape[0]) // 2, (size[0] - small.shape[1]) // 2
    frame[y0:y0 + small.shape[0], x0:x0 + small.shape[1]] = small
    return frame


def scan_scales(width, height, win, min_size=library_facts.DETECTION_MIN_SIZE,
                max_size=library_facts.DETECTION_MAX_SIZE, factor=1.1):
    """The scales detection scans a grey image at, with OpenCV's rules:
    factor^k in float32, while the window fits the image, kept when the
    window lies within the size bounds."""
    s, scales = np.float32(1.0), []
    while round(win[0] * s) <= width and round(win[1] * s) <= height:
        ww, wh = round(win[0] * s), round(win[1] * s)
        if min_size[0] <= ww <= max_size[0] and min_size[1] <= wh <= max_size[1]:
            scales.append(s)
        s = np.float32(s * np.float32(factor))
    return scales


def windows_per_scale(width, height, win, min_size=library_facts.DETECTION_MIN_SIZE,
                      max_size=library_facts.DETECTION_MAX_SIZE, factor=1.1):
    """{scale: window positions scanned at it} for a grey image, with
    OpenCV's rules: the scales of scan_scales, the image scaled down by
    each, steps of 2 pixels below scale 2 and of 1 from there, and the rows
    cut at a whole number of the stripes that the scan is split into (each
    stripe a multiple of 32 columns of the first scale)."""
    scales = scan_scales(width, height, win, min_size, max_size, factor)
    if not scales:
        return {}
    nstripes = -(-(round(width / scales[0]) + 1 - win[0]) // 32)
    counts = {}
    for s in scales:
        sw, sh = round(width / s), round(height / s)
        step = 1 if s >= 2 else 2
        stripe = max(((sh + 1 - win[1]) // step + nstripes - 1) // nstripes, 1) * step
        rows = min(sh - win[1] + 1, nstripes * stripe)
        counts[s] = ((sw - win[0]) // step + 1) * -(-rows // step)
    return counts


def windows_scanned(width, height, win, min_size=library_facts.DETECTION_MIN_SIZE,
                    max_size=library_facts.DETECTION_MAX_SIZE, factor=1.1):
    """How many window positions detection scans in a grey image."""
    return sum(windows_per_scale(width, height, win, min_size, max_size, factor).values())


def stage_evaluations(stage_xml, numbers_per_node=11):
    """Nodes a window evaluates in one stage of the XML: one per stump, the
    depth of each tree. An LBP node is 11 numbers (two children, the feature
    and 8 words of its code set), a Haar node 4 (a threshold for the words)."""
    total = 0
    for nodes in re.findall(r"<internalNodes>([^<]*)</internalNodes>", stage_xml):
        count = len(nodes.split()) // numbers_per_node
        total += int(np.ceil(np.log2(count + 1)))
    return total


def split_stages(xml):
    """A cascade XML as written by our trainer: (head, [each stage's text], tail)."""
    head, rest = xml.split("    <!-- stage 0 -->", 1)
    stages = ["    <!-- stage 0 -->" + rest]
    k = 1
    while f"    <!-- stage {k} -->" in stages[-1]:
        before, after = stages[-1].split(f"    <!-- stage {k} -->", 1)
        stages[-1] = before
        stages.append(f"    <!-- stage {k} -->" + after)
        k += 1
    tail = "  </stages>" + stages[-1].split("  </stages>", 1)[1]
    stages[-1] = stages[-1].split("  </stages>", 1)[0]
    return head, stages, tail


def first_stages(xml, n):
    """The cascade cut to its first n stages. OpenCV runs every stage the
    file lists, whatever its stage count says, so the later ones are dropped."""
    head, stages, tail = split_stages(xml)
    return re.sub(r"<stageNum>\d+</stageNum>", f"<stageNum>{n}</stageNum>", head) + "".join(stages[:n]) + tail


def stumps_per_window(cascade_path, frames):
    """The average number of nodes (stumps, or each tree's depth) detection evaluates per scanned window
    position over the frames. A window pays for stage k when it passed the
    k stages before (counted by running the first k stages alone). OpenCV
    skips the next position in a row after a window that stage 0 rejects,
    so about (positions + windows passing stage 0) / 2 windows pay for
    stage 0. A Haar cascade first rejects flat windows (no skip, no stage):
    only the positions that are not flat count there."""
    with open(cascade_path, encoding="utf-8") as f:
        xml = f.read()
    head, stages, _ = split_stages(xml)
    per_node = 4 if "<featureType>HAAR</featureType>" in head else 11
    stumps = [stage_evaluations(st, per_node) for st in stages]
    win = tuple(int(re.search(f"<{t}>(\\d+)</{t}>", head).group(1)) for t in ("width", "height"))
    greys = [cv2.cvtColor(f, cv2.COLOR_BGR2GRAY) for f in frames]
    windows = sum(windows_scanned(g.shape[1], g.shape[0], win) for g in greys)
    evaluations = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        partial = os.path.join(tmp, "partial.xml")
        if per_node == 4:
            # stage 0 with a threshold every window meets: it returns the windows that are not flat
            with open(partial, "w", encoding="utf-8") as f:
                f.write(re.sub(r"<stageThreshold>[^<]*<", "<stageThreshold>-1e30<", first_stages(xml, 1), count=1))
            windows_paying = sum(len(cv2.CascadeClassifier(partial).detectMultiScale(
                g, 1.1, 0, cv2.CASCADE_SCALE_IMAGE, library_facts.DETECTION_MIN_SIZE,
                library_facts.DETECTION_MAX_SIZE)) for g in greys)
        else:
            windows_paying = windows
        for k in range(1, len(stages) + 1):
            with open(partial, "w", encoding="utf-8") as f:
                f.write(first_stages(xml, k))
            cc = cv2.CascadeClassifier(partial)
            passed = sum(len(cc.detectMultiScale(g, 1.1, 0, cv2.CASCADE_SCALE_IMAGE,
                                                 library_facts.DETECTION_MIN_SIZE, library_facts.DETECTION_MAX_SIZE))
                         for g in greys)
            if k == 1:
                evaluations += stumps[0] * (windows_paying + passed) / 2.0
            if k < len(stages):
                evaluations += stumps[k] * passed
    return evaluations / windows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lpr", default="build/tools/lpr_recognize")
    ap.add_argument("--models", default="model")
    ap.add_argument("--scenes", default=realdata.SCENES_DIR)
    ap.add_argument("--part", choices=realdata.PARTS, default="val")
    ap.add_argument("--method", choices=("free", "based"), default="free", help="lpr_recognize's reading method")
    ap.add_argument("--timing", action="store_true")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    groundtruth = realdata.load_groundtruth(args.scenes)
    names = realdata.scene_split(groundtruth, args.part)
    paths = [os.path.join(args.scenes, n) for n in names]
    cv2.setNumThreads(2)
    results, ms, mpix = run_lpr(args.lpr, args.models, paths, args.method)
    fig = score(results, groundtruth)
    fig["part"] = args.part
    fig["method"] = args.method
    fig["pipeline_ms_median"] = float(np.median(ms))
    fig["pipeline_ms_per_megapixel_median"] = float(np.median(ms / mpix))
    if args.timing:
        cascade = library_facts.detector_file(args.models)
        fig.update(detection_timing(cascade, paths))
        frames = [letterboxed(realdata.read_image(p)) for p in paths]
        fig["stumps_per_window_1280x720"] = stumps_per_window(cascade, frames)
    readings = plate_readings(results, groundtruth, args.scenes)
    misses = fig.pop("misses")
    for k, v in fig.items():
        print(f"{k:34s} {v:.4f}" if isinstance(v, float) else f"{k:34s} {v}")
    for name, plate in misses:
        print(f"  missed {plate} in {name}")
    print("labelled plates through the system (a plate not found counts as not read, not accepted):")
    print("\n".join(reading_figures.table(readings)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(fig, misses=misses), f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
