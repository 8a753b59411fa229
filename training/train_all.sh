#!/usr/bin/env bash
# Trains every model and writes it into model/. Each script resumes from
# its checkpoint in training/checkpoints/ (the cascade from
# training/work/cascade/), so an interrupted run can simply be started
# again. Runs niced: the machine is shared. Real data: $LPR_REAL_DATA, by
# default the team's shared folder beside the repository (training/realdata.py
# says which parts are learnt from; the held-out parts never are).
#
#   bash training/setup.sh && bash training/train_all.sh
set -euo pipefail
# A CDPATH of the caller's would send the cd below elsewhere.
unset CDPATH
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
mkdir -p training/work

# The readers' real glyphs and the segmenter's real windows are cut through
# the alignment of a reader. The run keeps a copy of the reader it started
# from, so that every step aligns with the same one after a new reader is
# written into model/, and a resumed run too.
ALIGNER=training/work/aligner/SegmentationFree
if [ ! -f $ALIGNER.caffemodel ]; then
  mkdir -p training/work/aligner
  cp model/SegmentationFree.prototxt model/SegmentationFree.caffemodel training/work/aligner/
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
  --early-false-alarm 0.35 --near-share 0.4 --mining one-scale 2>&1 | tee training/work/cascade.log
mkdir -p training/work/cascade_tail
cp training/work/cascade/positives.npy training/work/cascade/positive_groups.npy \
  training/work/cascade/negative_images.pickle training/work/cascade_tail/
nice -n 10 $PY training/train_cascade.py --work training/work/cascade_tail --out training/work/cascade_tail.xml \
  --start-from training/work/cascade_base.xml --start-stages 20 --stages 32 --rendered-photos 2000 \
  --hold-share 0.15 --hold-from 20 --min-hit-rate 0.995 --max-false-alarm 0.5 --negatives 3500 \
  --near-share 0.5 --offset-share 0.3 --mining one-scale 2>&1 | tee -a training/work/cascade.log
nice -n 10 $PY training/plate_thresholds.py --cascade training/work/cascade_tail.xml --out model/cascade.xml \
  --stages 2 --keep 0.7 2>&1 | tee -a training/work/cascade.log

# Trimmer: rendered plates cut as the detector cuts them, then a short
# fine-tune with a quarter of real scene plates. The reader cuts the scenes'
# plates with it, so it comes first.
nice -n 10 $PY training/train_trimmer.py --checkpoint training/checkpoints/trimmer_rendered.pt \
  2>&1 | tee training/work/trimmer.log
cp model/HorizonalFinemapping.prototxt training/work/trimmer_rendered.prototxt
cp model/HorizonalFinemapping.caffemodel training/work/trimmer_rendered.caffemodel
nice -n 10 $PY training/train_trimmer.py --init training/work/trimmer_rendered --steps 400 --lr 1e-3 \
  --real-rate 0.25 2>&1 | tee -a training/work/trimmer.log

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
  2>&1 | tee training/work/sequence.log

# Character segmenter and reader (segmentation-based road). The segmenter
# learns from rendered windows and, 20 times per epoch, the windows of the
# real training plates labelled through the aligner. The reader learns from
# rendered plates, plates drawn with the real glyphs the aligner cuts from
# the training plates, and the real characters; two fine-tuning steps follow,
# each from the step before, with the real characters repeated 8 and then 12
# times per epoch. Each step keeps its own checkpoint, so a resumed run goes
# on with the step it stopped in.
nice -n 10 $PY training/train_segmentation.py --real-windows 20 --aligner $ALIGNER 2>&1 \
  | tee training/work/segmentation.log
CHARACTERS=training/checkpoints/characters
nice -n 10 $PY training/train_characters.py --glyph-plates 8000 --glyph-reader $ALIGNER \
  --checkpoint $CHARACTERS.pt 2>&1 | tee training/work/characters.log
nice -n 10 $PY training/train_characters.py --init $CHARACTERS.pt --checkpoint ${CHARACTERS}_tuned.pt \
  --epochs 4 --real-repeat 8 --lr 5e-4 --glyph-plates 8000 --glyph-reader $ALIGNER 2>&1 \
  | tee -a training/work/characters.log
nice -n 10 $PY training/train_characters.py --init ${CHARACTERS}_tuned.pt --checkpoint ${CHARACTERS}_tuned2.pt \
  --epochs 4 --real-repeat 12 --lr 5e-4 --glyph-plates 8000 --glyph-reader $ALIGNER 2>&1 \
  | tee -a training/work/characters.log
