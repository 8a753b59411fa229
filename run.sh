#!/usr/bin/env bash
# The main job: installs what the project needs, builds the gate monitor and
# runs it on the bundled gate recording.
#
# The monitor runs in run/, which holds model/ (the trained models),
# simhei.ttf (a free CJK font), gate.avi (built from demo/ when missing) and
# whitelist.csv. Without a display it runs headless. At the end it prints
# where the annotated video and the report are.
#
# LPR_* variables pass through to lpr_monitor: LPR_VIDEO replaces the bundled
# recording, LPR_OUTPUT and LPR_REPORT choose where the annotated video and
# the report go, LPR_HEADLESS=1 suppresses the window. Relative paths in
# LPR_VIDEO, LPR_OUTPUT and LPR_REPORT are taken from the folder where
# run.sh was started.
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")"
repo=$(pwd)

# An absolute path for a path given relative to the caller's folder.
from_caller() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}

bash tools/install-deps.sh
# its own build directory: test.sh builds build/ with other options, and
# sharing one would rebuild everything whenever the two alternate
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DLPR_BUILD_TESTS=OFF -DLPR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-run -j2 --target lpr_monitor >/dev/null

run="$repo/run"
mkdir -p "$run"
ln -sfn "$repo/model" "$run/model"
font=/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc   # fonts-wqy-zenhei: CJK and Latin glyphs
ln -sfn "$font" "$run/simhei.ttf"
cp demo/whitelist.csv "$run/whitelist.csv"

if [ -n "${LPR_VIDEO:-}" ]; then
  export LPR_VIDEO="$(from_caller "$LPR_VIDEO")"
else
  if [ ! -s "$run/gate.avi" ]; then
    echo "run.sh: building the gate recording run/gate.avi" >&2
    /usr/bin/python3 demo/make_gate_video.py "$run/gate.part.avi" >&2
    mv "$run/gate.part.avi" "$run/gate.avi"
  fi
  export LPR_VIDEO="$run/gate.avi"
fi
export LPR_OUTPUT="$(from_caller "${LPR_OUTPUT:-$run/lpr_result.avi}")"
export LPR_REPORT="$(from_caller "${LPR_REPORT:-$run/report.json}")"

cd "$run"
status=0
"$repo/build-run/monitor/lpr_monitor" || status=$?
if [ "$status" -eq 0 ]; then
  echo "run.sh: report: $LPR_REPORT" >&2
  echo "$LPR_OUTPUT"
fi
exit "$status"
