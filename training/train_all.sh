#!/usr/bin/env bash
# Trains every model and writes it into model/. Each script resumes from
# its checkpoint in training/checkpoints/ (the cascade from
# training/work/cascade/), so an interrupted run can simply be started
# again; a finished step started again only exports what it has. A step
# whose options here have changed since its checkpoint was made stops and
# names them. To train everything afresh, remove training/checkpoints/ and
# training/work/ first.
# Models reach model/ only when their step finishes, each file whole. Runs
# niced: the machine is shared. Real data: $LPR_REAL_DATA, by default the
# team's shared folder beside the repository (training/realdata.py says
# which parts are learnt from; the held-out parts never are). Logs are
# appended to training/work/*.log.
#
#   bash training/setup.sh && bash training/train_all.sh
set -euo pipefail
# A CDPATH of the caller's would send the cd below elsewhere.
unset CDPATH
cd "$(dirname "$0")/.."
trap 'echo "train_all.sh: stopped: this step failed (line $LINENO): $BASH_COMMAND" >&2' ERR
PY=/usr/bin/python3
# Without real training plates every model would train on rendered ones
# alone, and quietly.
$PY training/realdata.py --require-training-data
# Rendered plates draw from every listed font; without one, every plate
# would change, quietly.
$PY -c 'import sys; sys.path.insert(0, "training"); import plates
missing = plates.missing_fonts()
if missing:
    sys.exit("train_all.sh: fonts missing: %s; run training/setup.sh" % ", ".join(missing))'
mkdir -p training/work

# The readers' real glyphs and the segmenter's real windows are cut through
# the alignment of a reader. The run keeps a copy of the reader it started
# from, so that every step aligns with the same one after a new reader is
# written into model/, and a resumed run too.
ALIGNER=training/work/aligner/SegmentationFree
if [ ! -f $ALIGNER.caffemodel ]; then
  # Copied whole or not at all: a cut copy would align every later run.
  rm -rf training/work/aligner.part
  mkdir -p training/work/aligner.part
  cp model/SegmentationFree.prototxt model/SegmentationFree.caffemodel training/work/aligner.part/
  rm -rf training/work/aligner
  mv training/work/aligner.part training/work/aligner
fi

# Plate detector: the boosted LBP cascade, a 40 x 9 band on the characters.
# Its first 20 stages trade hit rate for speed (the first five most); the
# last 12 are trained on from them with thresholds set on plates they never
# learn from and half their negatives beside the plates, which rejects the
# boxes that would merge with a plate's. Both runs resume after every stage.
# Last, the first two stages' thresholds are raised as far as whole plates
# allow (a plate needs three windows, not 99 % of them), which rejects most
# of the background early and so cuts the work per window by a third.
# Its negatives are mined one scale of a picture per scan, as the shipped
# file's were.
nice -n 10 $PY training/train_cascade.py --work training/work/cascade --out training/work/cascade_base.xml \
  --stages 20 --negatives 3500 --rendered-photos 2000 --early-stages 5 --early-hit-rate 0.99 \
  --early-false-alarm 0.35 --near-share 0.4 --mining one-scale 2>&1 | tee -a training/work/cascade.log
mkdir -p training/work/cascade_tail
for cache in positives.npy positive_groups.npy negative_images.pickle; do
  # Copied whole or not at all: a cut copy would fail every resumed run.
  if [ ! -f training/work/cascade_tail/$cache ]; then
    cp training/work/cascade/$cache training/work/cascade_tail/$cache.part
    mv training/work/cascade_tail/$cache.part training/work/cascade_tail/$cache
  fi
done
nice -n 10 $PY training/train_cascade.py --work training/work/cascade_tail --out training/work/cascade_tail.xml \
  --start-from training/work/cascade_base.xml --start-stages 20 --stages 32 --rendered-photos 2000 \
  --hold-share 0.15 --hold-from 20 --min-hit-rate 0.995 --max-false-alarm 0.5 --negatives 3500 \
  --near-share 0.5 --offset-share 0.3 --mining one-scale 2>&1 | tee -a training/work/cascade.log
# Deterministic, and about 25 minutes: skipped when model/cascade.xml is
# already what it makes of this tail.
THRESHOLDS_DONE=training/work/cascade_thresholds.done
if [ "$(cat $THRESHOLDS_DONE 2>/dev/null)" != "$(sha1sum training/work/cascade_tail.xml model/cascade.xml)" ]; then
  nice -n 10 $PY training/plate_thresholds.py --cascade training/work/cascade_tail.xml --out model/cascade.xml \
    --stages 2 --keep 0.7 2>&1 | tee -a training/work/cascade.log
  sha1sum training/work/cascade_tail.xml model/cascade.xml > $THRESHOLDS_DONE
fi

# Trimmer: rendered plates cut as the detector cuts them, then a short
# fine-tune with a quarter of real scene plates. The reader cuts the scenes'
# plates with it, so it comes first.
nice -n 10 $PY training/train_trimmer.py --checkpoint training/checkpoints/trimmer_rendered.pt \
  --out training/work/trimmer_rendered 2>&1 | tee -a training/work/trimmer.log
nice -n 10 $PY training/train_trimmer.py --init training/work/trimmer_rendered --steps 400 --lr 1e-3 \
  --real-rate 0.25 --checkpoint training/checkpoints/trimmer_tuned.pt 2>&1 | tee -a training/work/trimmer.log

# Plate reader (segmentation-free road). It learns from rendered plates for
# 700 steps, then from rendered and real plates: the real crops and the
# scene plates of the training part, drawn with less weight for the
# province that fills most crops, often recombined. A quarter of all plates
# are drawn with real glyphs cut from the training plates, every province
# equally often, some with a damaged province; the exported last layer is
# divided by a temperature of 1.5 so that its confidence holds at the gate.
nice -n 10 $PY training/train_sequence.py --width 1.5 --steps 700 --finetune-steps 1500 --more 4000 \
  --real-rate 0.5 --shuffle-rate 0.6 --scene-plates --province-balance 0.5 \
  --glyph-rate 0.25 --glyph-reader $ALIGNER --province-damage 0.15 --temperature 1.5 \
  2>&1 | tee -a training/work/sequence.log

# Character segmenter and reader (segmentation-based road). The segmenter
# learns from rendered windows and, 20 times per epoch, the windows of the
# real training plates labelled through the aligner. The reader learns from
# rendered plates, plates drawn with the real glyphs the aligner cuts from
# the training plates, and the real characters; two fine-tuning steps follow,
# each from the step before, with the real characters repeated 8 and then 12
# times per epoch. Each step keeps its own checkpoint, so a resumed run goes
# on with the step it stopped in.
nice -n 10 $PY training/train_segmentation.py --real-windows 20 --aligner $ALIGNER 2>&1 \
  | tee -a training/work/segmentation.log
CHARACTERS=training/checkpoints/characters
nice -n 10 $PY training/train_characters.py --glyph-plates 8000 --glyph-reader $ALIGNER \
  --checkpoint $CHARACTERS.pt 2>&1 | tee -a training/work/characters.log
nice -n 10 $PY training/train_characters.py --init $CHARACTERS.pt --checkpoint ${CHARACTERS}_tuned.pt \
  --epochs 4 --real-repeat 8 --lr 5e-4 --glyph-plates 8000 --glyph-reader $ALIGNER 2>&1 \
  | tee -a training/work/characters.log
nice -n 10 $PY training/train_characters.py --init ${CHARACTERS}_tuned.pt --checkpoint ${CHARACTERS}_tuned2.pt \
  --epochs 4 --real-repeat 12 --lr 5e-4 --glyph-plates 8000 --glyph-reader $ALIGNER 2>&1 \
  | tee -a training/work/characters.log
