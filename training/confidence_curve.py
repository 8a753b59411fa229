"""How the gate's acceptance rule fares with temperatures folded into the
plate reader's exported last layer: for each temperature T the reader is
exported with its last layer's weights and bias divided by T (the best
class of every step, hence the text, stays the same; the scores spread),
and the validation crops and the validation scenes' plates (cut at their
labelled boxes as the pipeline cuts them) are read by
`lpr_recognize --plate`, whose "accepted" is the monitor's rule (mean
character score above 0.85 and the plate pattern). Prints, per T, the
share accepted, the share of accepted readings that are right, and the
exact reads.

    nice -n 15 /usr/bin/python3 training/confidence_curve.py --tool build/tools/lpr_recognize
    ... --reader training/work/candidate/SegmentationFree --temperatures 1 1.5 2

Only the "val" part is read: choices are made there (realdata.py).
"""

import argparse
import os
import shutil
import sys
import tempfile

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_crops  # noqa: E402
import library_facts  # noqa: E402
import reading_figures  # noqa: E402
import realdata  # noqa: E402
import train_sequence  # noqa: E402

TEMPERATURES = (1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0)


def folder_with_reader(models, folder):
    """A model folder at folder holding the files of models (linked), except
    the plate reader's pair, whose stem is returned for the caller to write."""
    reader = library_facts.model_stem(folder, "SEQUENCE")
    os.makedirs(folder, exist_ok=True)
    for name in library_facts.MODEL_FILES.values():
        path = os.path.join(folder, name)
        if not path.startswith(reader + "."):
            os.symlink(os.path.abspath(os.path.join(models, name)), path)
    return reader


def export_with_temperature(reader_stem, temperature, out_stem):
    """The exported reader at reader_stem written again to out_stem with T
    folded into its last layer."""
    train_sequence.export(train_sequence.load_exported(reader_stem), out_stem, logit_scale=1.0 / temperature)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(library_facts.REPO_DIR, "build", "tools", "lpr_recognize"))
    ap.add_argument("--models", default=library_facts.MODEL_DIR, help="the other models of the folder")
    ap.add_argument("--reader", default=library_facts.model_stem(library_facts.MODEL_DIR, "SEQUENCE"),
                    help="stem of the exported reader to temper")
    ap.add_argument("--temperatures", type=float, nargs="+", default=TEMPERATURES)
    args = ap.parse_args()
    if any(t <= 0 for t in args.temperatures):
        raise SystemExit("confidence_curve: temperatures must be positive")
    torch.set_num_threads(1)

    work = tempfile.mkdtemp(prefix="lpr-confidence-")
    try:
        scene_plates = eval_crops.scene_items("val", os.path.join(work, "scene_plates"), models=args.models)
        sets = [("crops", realdata.crops("val")), ("scene plates", scene_plates)]
        sets.append(("both", sets[0][1] + sets[1][1]))
        print("validation plates: %s" % ", ".join("%s %d" % (name, len(items)) for name, items in sets))
        print("%5s  %s" % ("T", "   ".join("%-38s" % ("%s: accepted, right among accepted, exact" % name)
                                           for name, _ in sets)))
        for t in args.temperatures:
            folder = os.path.join(work, "T%g" % t)
            export_with_temperature(args.reader, t, folder_with_reader(args.models, folder))
            results = eval_crops.run(args.tool, folder, sets[2][1])
            cells = []
            for _, items in sets:
                _, n, exact, accepted, right = reading_figures.figures(eval_crops.readings(items, results))[0]
                cells.append("%5.1f %%  %5.1f %% (%3d of %3d)  %5.1f %%" % (
                    100.0 * accepted / n, 100.0 * right / max(1, accepted), right, accepted, 100.0 * exact / n))
            print("%5.2f  %s" % (t, "   ".join(cells)), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
