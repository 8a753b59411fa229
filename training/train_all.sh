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

# Plate reader and trimmer (segmentation-free road). Each of the reader's
# later commands continues from the checkpoint of the one before: more real
# crops, then real crops with their letters and digits shuffled, then also
# with characters taken from other crops and tight right edges.
nice -n 10 $PY training/train_sequence.py --more 1200 2>&1 | tee training/work/sequence.log
nice -n 10 $PY training/train_sequence.py --more 2700 --real-rate 0.5 2>&1 | tee -a training/work/sequence.log
nice -n 10 $PY training/train_sequence.py --more 5200 --real-rate 0.5 --shuffle-rate 0.5 --donor-rate 0 \
  --tail-cut 0 2>&1 | tee -a training/work/sequence.log
nice -n 10 $PY training/train_sequence.py --more 7700 --more-lr 1.6e-3 --real-rate 0.5 --shuffle-rate 0.6 \
  2>&1 | tee -a training/work/sequence.log
nice -n 10 $PY training/train_trimmer.py 2>&1 | tee training/work/trimmer.log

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
