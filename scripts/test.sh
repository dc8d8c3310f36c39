#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite: installs what is missing, builds, runs every test,
# then builds and runs the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes each target for a bounded time.
# Every stage runs to its end even when an earlier one failed; the last line
# says "N passed, M failed" over the tests of both builds and the fuzz
# targets, and the exit status is non-zero when anything failed.
# Network tests need root (they make their own network namespaces) and are
# skipped with a reason without it.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
# A line per step ("== ..."); the build and ctest show their own progress.
echo "== setup: installing what is missing"
scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
passed=0 failed=0 skipped=0
failures=()

# count_junit FILE LABEL: adds the outcome of every test in a ctest JUnit file.
count_junit() {
  local file=$1 label=$2 name status
  while IFS=$'\t' read -r name status; do
    case $status in
      run) passed=$((passed + 1)) ;;
      notrun|disabled) skipped=$((skipped + 1)) ;;
      *) failed=$((failed + 1)); failures+=("$label: $name") ;;
    esac
  done < <(sed -n 's/.*<testcase name="\([^"]*\)".* status="\([^"]*\)".*/\1\t\2/p' "$file")
}

# suite LABEL DIR [cmake options...]: builds into DIR and runs its tests.
suite() {
  local label=$1 dir=$2
  shift 2
  echo "== $label: build"
  if ! scripts/build.sh "$dir" "$@"; then
    failed=$((failed + 1)); failures+=("$label: the build")
    return
  fi
  echo "== $label: test"
  (cd "$dir" && ctest --output-on-failure -j2 --output-junit "$results/$label.xml")
  if [ -s "$results/$label.xml" ]; then
    count_junit "$results/$label.xml" "$label"
  else
    failed=$((failed + 1)); failures+=("$label: ctest wrote no results")
  fi
}

suite plain build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite sanitizers build-asan -DBEACONCAST_SANITIZE=ON

echo "== fuzzing, bounded"
scripts/fuzz.sh 30 | tee "$results/fuzz.log"
passed=$((passed + $(grep -c '^fuzz .*: .* no failure$' "$results/fuzz.log")))
while read -r line; do
  failed=$((failed + 1)); failures+=("$line")
done < <(grep '^fuzz .*: FAILED' "$results/fuzz.log")
if ! grep -q '^fuzz ' "$results/fuzz.log"; then
  failed=$((failed + 1)); failures+=("fuzzing: no target ran")
fi

echo "== summary ($(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"
[ "$skipped" -eq 0 ] || echo "$skipped skipped (their reasons are in the output above)"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
