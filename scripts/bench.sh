#!/usr/bin/env bash
# The benchmarks, in one run (needs root: they build their own test bed):
# a card's step against the floor and the parts of a step (Google
# Benchmark), then a pass of 64 cards, the period, start-up and memory;
# then BeaconWatch: per frame, reading a million frames beside tshark,
# 20,000 frames/s live, memory with 10,000 nodes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
scripts/setup.sh
scripts/build.sh build -DBEACONCAST_BENCH=ON >/dev/null

echo "== a card's step against the floor (median of 10 repetitions, with their spread)"
build/bin/step_bench --benchmark_repetitions=10 --benchmark_min_time=1 \
  --benchmark_out=build/step_bench.json --benchmark_out_format=json >/dev/null
python3 - <<'PY'
import json, statistics
runs = json.load(open("build/step_bench.json"))["benchmarks"]
rows = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    rows.setdefault(r["run_name"], []).append(r)
def times(name):
    return [r["real_time"] for r in rows[name]]
pair = rows["BM_StepAgainstFloor"]
ratios = [r["ratio"] for r in pair]
step = [r["step_us"] for r in pair]
floor = [r["floor_us"] for r in pair]
print(f"{'step, in turns with the floor':34} median {statistics.median(step):8.1f} us  ({min(step):.1f} .. {max(step):.1f})")
print(f"{'floor, in turns with the step':34} median {statistics.median(floor):8.1f} us  ({min(floor):.1f} .. {max(floor):.1f})")
print(f"{'step / floor':34} median {statistics.median(ratios):8.3f}     ({min(ratios):.3f} .. {max(ratios):.3f})   target <= 1.3")
print()
print("the parts, each on its own:")
for name, label, unit in [("BM_CardStep", "card step (open, send, close, store)", "us"),
                          ("BM_Floor", "floor (bare socket + bare write)", "us"),
                          ("BM_CaptureOpenSendClose", "libpcap open-send-close, 32 KiB", "us"),
                          ("BM_CaptureDefaultBuffer", "libpcap open-send-close, default", "us"),
                          ("BM_RawOpenSendClose", "bare AF_PACKET open-send-close", "us"),
                          ("BM_IniWrite", "store write (crash-safe)", "us"),
                          ("BM_BareCrashSafeWrite", "bare crash-safe write", "us"),
                          ("BM_IniRead", "store read", "us"),
                          ("BM_IniEdit", "INI edit in memory", "us"),
                          ("BM_FrameBuild", "frame select + build", "ns")]:
    t = times(name)
    print(f"  {label:36} median {statistics.median(t):9.2f} {unit}  ({min(t):.2f} .. {max(t):.2f})")
PY
echo
echo "== 64 cards on the test bed"
build/bin/pass_bench 64

echo
echo "== BeaconWatch: the decoder and the node table per frame (median of 5)"
build/bin/decode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E '_median' | sed 's|/iterations:[0-9]*/real_time_median||'
echo
echo "== BeaconWatch: a million frames beside tshark, 20,000 frames/s live, memory with 10,000 nodes"
build/bin/watch_bench 1000000
