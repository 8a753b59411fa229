"""Measures the plate reader through the C++ path: runs
`lpr_recognize --plate` on the labelled real crops and prints the exact-read
rate, the rate of readings the monitor would accept (confidence above 0.85
and the plate pattern) and how many accepted readings are right; then the
same for the province character alone, for the rest of the plate and per
plate colour (reading_figures.py).

    /usr/bin/python3 training/eval_crops.py --tool build/tools/lpr_recognize --models model
    ... --part test          # only the held-out crops (parts: see realdata.py)
    ... --scenes test        # the labelled plates of the held-out scenes instead

These are crop figures: the crops are read without detection and without
the trimmer. With --scenes, each labelled plate is cut as the detector cuts
it (its band on the characters, widened as detection widens boxes), trimmed
by the folder's trimmer network exactly as FineMapping::FineMappingHorizon
does (with the reading method's margins), and read by lpr_recognize --plate
(resize to 140 x 36 and read): the pipeline's path with the labelled box in
place of the detector.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import reading_figures  # noqa: E402
import realdata  # noqa: E402


def run(tool, models, items, method="free", chunk=200):
    """lpr_recognize's record of every item, by path. A crop it cannot read
    stops the measure, naming the crop: it must not leave the figures."""
    results = {}
    for i in range(0, len(items), chunk):
        paths = [p for p, _ in items[i:i + chunk]]
        out = subprocess.run([tool, "--models", models, "--method", method, "--plate"] + paths,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Status 1 is lpr_recognize's "some image failed"; its record says which.
        if out.returncode not in (0, 1):
            raise SystemExit("eval_crops: lpr_recognize failed (%d): %s" % (
                out.returncode, out.stderr.decode("utf-8", "replace").strip()))
        for line in out.stdout.decode("utf-8").splitlines():
            if line.strip():
                record = json.loads(line)
                if "error" in record:
                    raise SystemExit("eval_crops: lpr_recognize could not read %s: %s" % (
                        record["image"], record["error"]))
                results[record["image"]] = record
    return results


def scene_items(part, out_dir, method="free", models=library_facts.MODEL_DIR):
    """Trimmed plates of the labelled scenes, written to the scratch folder
    out_dir: [(path, text)]. Trimmed by the folder's trimmer with the margins
    the library uses for the reading method."""
    margins = library_facts.BASED_MARGINS if method == "based" else library_facts.FREE_MARGINS
    plates = library_inputs.scene_plates(part, trimmer_stem=library_facts.model_stem(models, "TRIMMER"),
                                         margins=margins)
    os.makedirs(out_dir, exist_ok=True)
    items = []
    for k, (plate, text) in enumerate(plates):
        out = os.path.join(out_dir, "%04d.png" % k)
        if not cv2.imwrite(out, plate):
            raise SystemExit("eval_crops: cannot write %s" % out)
        items.append((out, text))
    return items


def readings(items, results):
    """[reading_figures.Reading] of [(path, text)] from run()'s results."""
    out = []
    for path, truth in items:
        record = results.get(path)
        if record is None:
            raise SystemExit("eval_crops: no result for %s" % path)
        plate = record["plates"][0] if record["plates"] else {"text": "", "confidence": 0.0, "accepted": False}
        colour = realdata.plate_colour(realdata.read_image(path), truth)
        out.append(reading_figures.Reading(truth, plate["text"], plate["accepted"], colour))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(library_facts.REPO_DIR, "build", "tools", "lpr_recognize"))
    ap.add_argument("--models", default=library_facts.MODEL_DIR, help="model directory")
    ap.add_argument("--part", choices=realdata.PARTS, default="val", help="which crops (see realdata.py)")
    ap.add_argument("--method", choices=("free", "based"), default="free", help="lpr_recognize's reading method")
    ap.add_argument("--errors", action="store_true", help="list the misread crops")
    ap.add_argument("--scenes", choices=realdata.PARTS, default=None,
                    help="read the labelled plates of this part of the real scenes instead")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="lpr-scene-plates-") as scratch:
        evaluate(args, scratch)


def evaluate(args, scratch):
    if args.scenes:
        items = scene_items(args.scenes, scratch, args.method, args.models)
        what = "scene plates (%s), labelled plates cut as detection cuts them, then trimmed" % args.scenes
    else:
        items = realdata.crops(args.part)
        what = "real crops (%s), read without detection or trim" % args.part
    if not items:
        raise SystemExit("eval_crops: no labelled plates in %s" % realdata.DATA_DIR)
    results = run(args.tool, args.models, items, args.method)

    exact = accepted_n = accepted_right = 0
    times = []
    for path, truth in items:
        record = results.get(path)
        if record is None:
            raise SystemExit("eval_crops: no result for %s" % path)
        times.append(record["ms"])
        plate = record["plates"][0] if record["plates"] else {"text": "", "confidence": 0.0, "accepted": False}
        text, conf = plate["text"], plate["confidence"]
        exact += text == truth
        if plate["accepted"]:
            accepted_n += 1
            accepted_right += text == truth
        if args.errors and text != truth:
            print("  %s read %s (%.3f)" % (truth, text, conf))
    n = len(items)
    print("plates: %d (%s), method %s" % (n, what, args.method))
    print("exact reads: %d = %.1f %%" % (exact, 100.0 * exact / n))
    print("accepted: %d = %.1f %%" % (accepted_n, 100.0 * accepted_n / n))
    print("accepted and right: %d = %.2f %% of accepted" % (accepted_right, 100.0 * accepted_right / max(1, accepted_n)))
    print("median time per crop: %.2f ms (as lpr_recognize reports it)" % statistics.median(times))
    print("\n".join(reading_figures.table(readings(items, results))))


if __name__ == "__main__":
    main()
