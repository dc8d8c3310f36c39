#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_order.sh BUILD_DIR: checks that the recording block device sees the
# block layer's requests in the order it issued them. Root only; it uses the
# kernel's block_rq_issue trace event (tracefs, mounted in a private mount
# namespace), so run it while nothing else traces.
#
# ext4 (4 KiB blocks) on a loop device on powercut_recorder's image; 200
# crash-safe rewrites of four small files (temporary file, fdatasync,
# rename); then the writes and flushes the loop device was issued, in trace
# order, are compared with the record, request by request.
set -euo pipefail
build=$(cd "${1:?usage: check_order.sh BUILD_DIR}" && pwd)
if [ "${POWERCUT_ORDER_INNER:-}" != 1 ]; then
  exec env POWERCUT_ORDER_INNER=1 unshare -m --propagation slave "$0" "$@"
fi
work=$(mktemp -d /dev/shm/powercut-order.XXXXXX)
T=/sys/kernel/tracing
mkdir -p "$work/fuse" "$work/mnt"
"$build/bin/powercut_recorder" "$work/fuse" $((1 << 30)) "$work/base.img" "$work/record.bin" >/dev/null &
recorder=$!
loop=""
traced=0
cleanup() {
  if [ $traced = 1 ]; then
    echo 0 > $T/events/block/block_rq_issue/enable
    echo 0 > $T/events/block/block_rq_issue/filter
    echo "$kb" > $T/buffer_size_kb
    echo "$on" > $T/tracing_on
    echo > $T/trace
  fi
  umount "$work/mnt" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do umount "$work/fuse" 2>/dev/null && break; sleep 0.2; done
  wait $recorder 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "$work/fuse/disk" ] && break; sleep 0.1; done
loop=$(losetup -f --show "$work/fuse/disk")
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$loop"
mount "$loop" "$work/mnt"
mountpoint -q $T || mount -t tracefs nodev $T
kb=$(grep -o '^[0-9]*' $T/buffer_size_kb)
on=$(cat $T/tracing_on)
traced=1
echo 0 > $T/tracing_on
echo > $T/trace
echo 65536 > $T/buffer_size_kb
echo "dev == $(( (0x$(stat -c %t "$loop") << 20) | 0x$(stat -c %T "$loop") ))" > $T/events/block/block_rq_issue/filter
echo 1 > $T/events/block/block_rq_issue/enable
sync -f "$work/mnt"
echo 1 > $T/tracing_on
echo mark > "$work/fuse/control"
python3 - "$work/mnt" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(200):
    path, temp = f"{d}/f{i % 4}.ini", f"{d}/.f{i % 4}.tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, f"[SequenceNr]\nSeqNr={i}\n".encode())
    os.fdatasync(fd)
    os.close(fd)
    os.rename(temp, path)
PY
sync -f "$work/mnt"
echo 0 > $T/tracing_on
echo note > "$work/fuse/control"
cat $T/trace > "$work/trace.txt"
umount "$work/mnt"
losetup -d "$loop" 2>/dev/null || true
loop=""
for _ in 1 2 3 4 5 6 7 8 9 10; do umount "$work/fuse" 2>/dev/null && break; sleep 0.2; done
wait $recorder
python3 - "$work/record.bin" "$work/trace.txt" <<'PY'
import re, struct, sys
data = open(sys.argv[1], "rb").read()
at, recorded = 16, []
while at + 32 <= len(data):
    kind, _, _, offset, length = struct.unpack_from("<IIqQQ", data, at)
    at += 32 + (length if kind == 1 else 0)
    if kind == 4:
        break
    if kind in (1, 5, 6):
        recorded.append(("write", offset // 512, length // 512))
    elif kind == 2:
        recorded.append(("flush",))
issued = []
for line in open(sys.argv[2]):
    m = re.search(r"block_rq_issue: \S+ (\S+) \d+ \(\) (\d+) \+ (\d+)", line)
    if not m or "R" in m.group(1):
        continue
    if m.group(1).startswith("F"):
        issued.append(("flush",))
    if "W" in m.group(1) and int(m.group(3)) > 0:
        issued.append(("write", int(m.group(2)), int(m.group(3))))
first = next((i for i, (a, b) in enumerate(zip(recorded, issued)) if a != b), None)
print(f"issued {len(issued)} requests, recorded {len(recorded)}", end="")
if first is None and len(recorded) == len(issued):
    print(": the same requests in the same order")
    sys.exit(0)
print(f": they differ from request {first}")
sys.exit(1)
PY
