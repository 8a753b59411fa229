#!/usr/bin/env bash
# Trains every network and writes it into model/. Each script resumes from
# its checkpoint in training/checkpoints/, so an interrupted run can simply
# be started again. Runs niced: the machine is shared.
#
#   bash training/setup.sh && bash training/train_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
mkdir -p training/work

# Trimmer first: the reader cuts the scenes' plates with it.
nice -n 10 $PY training/train_trimmer.py 2>&1 | tee training/work/trimmer.log

# Plate reader (segmentation-free road). It learns from
# rendered plates for 700 steps, then from rendered and real plates: half
# of the real crops and the plates of the training half of the scenes, drawn
# with less weight for the province that fills most crops, often recombined.
nice -n 10 $PY training/train_sequence.py --width 1.5 --steps 700 --finetune-steps 1500 --more 5000 --real-rate 0.5 \
  --shuffle-rate 0.6 --scene-plates --province-balance 0.5 2>&1 | tee training/work/sequence.log

# Character segmenter and reader (segmentation-based road). The reader's
# second step fine-tunes the first one's checkpoint with more real characters.
nice -n 10 $PY training/train_segmentation.py 2>&1 | tee training/work/segmentation.log
nice -n 10 $PY training/train_characters.py 2>&1 | tee training/work/characters.log
cp training/checkpoints/characters.pt training/work/characters_base.pt
nice -n 10 $PY training/train_characters.py --init training/work/characters_base.pt --epochs 4 \
  --real-repeat 8 --lr 5e-4 2>&1 | tee -a training/work/characters.log

# Plate detector: the boosted LBP cascade; resumable after every stage.
nice -n 10 $PY training/train_cascade.py --work training/work/cascade --out model/cascade.xml \
  --stages 25 --negatives 3500 --rendered-photos 2000 2>&1 | tee training/work/cascade.log
