#!/usr/bin/env bash
# The main job: installs what the project needs, builds the gate monitor and
# runs it on the bundled gate recording.
#
# The monitor runs in run/, which holds model/ (the trained models),
# simhei.ttf (a free CJK font), gate.avi (built from demo/ when missing) and
# whitelist.csv (the demo list, copied only when there is none: edits stay).
# Without a display it runs headless. At the end the monitor says where the
# annotated video and the report are.
#
# LPR_* variables pass through to lpr_monitor: LPR_VIDEO replaces the bundled
# recording (a file, a camera /dev/videoN or index N, or a stream URL),
# LPR_OUTPUT, LPR_REPORT and LPR_EVENTS choose where the annotated video, the
# report and the events go, LPR_WHITELIST names another whitelist,
# LPR_HEADLESS=1 suppresses the window. The passage journal is run/events.sqlite
# with its photographs in run/snapshots/ (LPR_DB and LPR_SNAPSHOTS choose
# others, LPR_DB= turns it off); LPR_MQTT publishes the passages;
# LPR_HTTP (off unless set) serves the web page. Relative
# paths are taken from the folder where run.sh was started; URLs, devices and
# indexes pass unchanged.
set -euo pipefail
# A CDPATH of the caller's would send the cd commands below elsewhere.
unset CDPATH
caller=$(pwd)
cd "$(dirname "$0")"
repo=$(pwd)

source tools/source-paths.sh

bash tools/install-deps.sh
source tools/build-folder.sh
remove_foreign_build build-run
# its own build directory: test.sh builds build/ with other options, and
# sharing one would rebuild everything whenever the two alternate
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DLPR_BUILD_TESTS=OFF -DLPR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-run -j2 --target lpr_monitor >/dev/null

run="$repo/run"
mkdir -p "$run"
ln -sfn "$repo/model" "$run/model"
font=/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc   # fonts-wqy-zenhei: CJK and Latin glyphs
ln -sfn "$font" "$run/simhei.ttf"
[ -e "$run/whitelist.csv" ] || cp demo/whitelist.csv "$run/whitelist.csv"

if [ -n "${LPR_VIDEO:-}" ]; then
  export LPR_VIDEO="$(video_source "$LPR_VIDEO")"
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
for variable in LPR_EVENTS LPR_WHITELIST LPR_DB LPR_SNAPSHOTS LPR_MQTT_PASSWORD_FILE LPR_MQTT_CAFILE LPR_HTTP_TOKEN_FILE; do
  if [ -n "${!variable:-}" ]; then
    export "$variable=$(from_caller "${!variable}")"
  fi
done

cd "$run"
exec "$repo/build-run/monitor/lpr_monitor"
