#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The benchmarks, in one run (needs root: they build their own test bed):
# a card's step against its two floors and the parts of a step (Google
# Benchmark), then a pass of 64 cards, the period, start-up and memory; then
# BeaconWatch: per frame, reading a million frames beside tshark, 20,000
# frames/s live, memory with 10,000 nodes. Every figure is wall-clock time
# (BeaconWatch's file reading gives processor time beside it), and every run
# is bounded (by time per repetition, by passes and time, or by a fixed
# amount of work): a few minutes where a packet socket's open and close cost
# microseconds, under 15 where they cost 8 and 24 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
scripts/setup.sh
# Only the benchmarks and the programs they run, not the tests.
BEACONCAST_TARGETS="step_bench pass_bench decode_bench watch_bench exporters_bench snmp_bench" scripts/build.sh build -DBEACONCAST_BENCH=ON >/dev/null
echo "built in ${SECONDS} s"

started=$SECONDS
echo
echo "== a card's step against its floors (median of 10 repetitions, with their spread)"
build/bin/step_bench --benchmark_out=build/step_bench.json --benchmark_out_format=json >/dev/null
python3 - <<'PY'
import json, statistics
runs = json.load(open("build/step_bench.json"))["benchmarks"]
rows, failed = {}, {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name = r["run_name"].split("/")[0]  # without "/min_time:.../real_time"
    if r.get("error_occurred"):
        failed[name] = r.get("error_message", "failed")
        continue
    rows.setdefault(name, []).append(r)
def line(label, values, unit, note=""):
    if not values:
        print(f"{label:44} no figure")
        return
    digits = 3 if unit == "" else 1 if unit == "us" else 2
    print(f"{label:44} median {statistics.median(values):10.{digits}f} {unit:2}  "
          f"({min(values):.{digits}f} .. {max(values):.{digits}f}){note}")
def field(name, key):
    return [r[key] for r in rows.get(name, [])]
pair = "BM_StepAgainstFloors"
line("step, in turns with the floors", field(pair, "step_us"), "us")
line("socket floor (bare socket + bare write)", field(pair, "socket_floor_us"), "us")
line("libpcap floor (libpcap + bare write)", field(pair, "capture_floor_us"), "us")
line("step / socket floor", field(pair, "step_per_socket_floor"), "", "   target <= 1.3")
line("step / libpcap floor", field(pair, "step_per_capture_floor"), "")
print()
print("the parts, each on its own:")
for name, label, unit, key in [
        ("BM_CardStep", "card step (open, send, close, store)", "us", "real_time"),
        ("BM_Floor", "socket floor (bare socket + bare write)", "us", "real_time"),
        ("BM_CaptureOpenSendClose", "libpcap open-send-close, 32 KiB", "us", "real_time"),
        ("BM_CaptureOpenSendClose", "  of which open (create + activate)", "us", "open_us"),
        ("BM_CaptureOpenSendClose", "  of which send", "us", "send_us"),
        ("BM_CaptureOpenSendClose", "  of which close", "us", "close_us"),
        ("BM_CaptureDefaultBuffer", "libpcap open-send-close, default buffer", "us", "real_time"),
        ("BM_CaptureDefaultBuffer", "  of which open (create + activate)", "us", "open_us"),
        ("BM_CaptureDefaultBuffer", "  of which close", "us", "close_us"),
        ("BM_RawOpenSendClose", "bare AF_PACKET open-send-close", "us", "real_time"),
        ("BM_IniWrite", "store write (crash-safe)", "us", "real_time"),
        ("BM_BareCrashSafeWrite", "bare crash-safe write", "us", "real_time"),
        ("BM_IniRead", "store read", "us", "real_time"),
        ("BM_IniEdit", "INI edit in memory", "us", "real_time"),
        ("BM_FrameBuild", "frame select + build", "ns", "real_time")]:
    line("  " + label, field(name, key), unit)
for name, message in failed.items():
    print(f"{name} failed: {message}")
PY
echo "(step_bench: $((SECONDS - started)) s)"

started=$SECONDS
echo
echo "== 64 cards on the test bed"
build/bin/pass_bench 64
echo "(pass_bench: $((SECONDS - started)) s)"

started=$SECONDS
echo
echo "== BeaconWatch: the decoder and the node table per frame (median of 5)"
build/bin/decode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E '_median' | sed 's|/iterations:[0-9]*/real_time_median||'
echo
echo "== BeaconWatch: a million frames beside tshark, 20,000 frames/s live, memory with 10,000 nodes"
build/bin/watch_bench 1000000
echo
echo "== BeaconWatch's exporters: 10,000 nodes, a scrape of /metrics, 20,000 frames/s while scraped every 15 s, memory"
build/bin/exporters_bench
echo
echo "== BeaconWatch over SNMP: 10,000 nodes walked through snmpd, beside the JSON snapshot"
build/bin/snmp_bench 10000 2>/dev/null
echo "(BeaconWatch's benchmarks: $((SECONDS - started)) s)"
echo
echo "whole run: ${SECONDS} s"
