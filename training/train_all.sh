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

# Plate reader and trimmer (segmentation-free road). The reader's second
# command continues from the first one's checkpoint with more real crops.
nice -n 10 $PY training/train_sequence.py --more 1200 2>&1 | tee training/work/sequence.log
nice -n 10 $PY training/train_sequence.py --more 2700 --real-rate 0.5 2>&1 | tee -a training/work/sequence.log
nice -n 10 $PY training/train_trimmer.py 2>&1 | tee training/work/trimmer.log
