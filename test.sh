#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test: once in a
# plain build, once with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the thread tests once with ThreadSanitizer. Tests labelled performance,
# whose checks depend on the machine's speed and load, are left out (run
# them with: ctest --test-dir build -L performance).
set -euo pipefail
# A CDPATH of the caller's would send the cd commands below elsewhere.
unset CDPATH
cd "$(dirname "$0")"

bash tools/install-deps.sh
source tools/build-folder.sh
for folder in build build-asan build-tsan; do
  remove_foreign_build "$folder"
done
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPR_BUILD_TESTS=ON -DLPR_BUILD_BENCHMARKS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --no-tests=error -LE performance -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLPR_SANITIZE=ON -DLPR_BUILD_TESTS=ON -DLPR_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
# Leaks are checked; the system libraries' own are suppressed by name.
export ASAN_OPTIONS=detect_leaks=1
# Quoted: the checkout's path may hold blanks.
export LSAN_OPTIONS="suppressions='$PWD/tests/lsan.supp':print_suppressions=0"
# gphoto2's camera probe, tried when a capture cannot be opened, leaks inside
# a plug-in it unloads again, where no suppression can name it. No test uses
# a gphoto2 camera.
export OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
export UBSAN_OPTIONS=print_stacktrace=1
(cd build-asan && ctest --output-on-failure --no-tests=error -LE performance -j"$jobs")

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DLPR_TSAN=ON -DLPR_BUILD_TESTS=ON -DLPR_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j"$jobs"
(cd build-tsan && ctest --output-on-failure -L tsan --no-tests=error)
