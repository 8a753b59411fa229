#!/usr/bin/env bash
# The main job: installs what the project needs, builds it and reads the
# plates of a sample photograph with the trained models.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLPR_BUILD_TESTS=OFF -DLPR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec build/tools/lpr_recognize --models model demo/*.jpg
