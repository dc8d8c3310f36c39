#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each
# for SECONDS (default 30), starting from the seed corpus in tests/fuzz/corpus.
# New inputs go to a temporary corpus; a crash leaves its input in
# build-fuzz/crashes and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=(ini_read ini_write device_token numbers frame_decode pcapng_read capture_read node_memory)
CXX=clang++ cmake -S . -B build-fuzz -DBEACONCAST_FUZZ=ON -DBEACONCAST_TESTS=OFF -DBEACONCAST_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
mkdir -p build-fuzz/crashes
status=0
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  log=build-fuzz/fuzz_$target.log
  if build-fuzz/bin/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix=build-fuzz/crashes/"$target"- "$corpus" tests/fuzz/corpus/"$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: $runs executions in ${seconds} s, no failure"
  else
    echo "fuzz $target: FAILED (see $log and build-fuzz/crashes)"
    tail -n 30 "$log"
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
