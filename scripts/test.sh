#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test,
# then builds and runs the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Network tests need root (they make their own
# network namespaces) and are skipped with a reason without it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== build and test"
scripts/build.sh build
(cd build && ctest --output-on-failure -j2)

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DBEACONCAST_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2)

echo "== fuzzing, bounded"
scripts/fuzz.sh 30
