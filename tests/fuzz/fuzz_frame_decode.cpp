// SPDX-License-Identifier: Apache-2.0
// Any bytes as a captured frame: the decoder never crashes and never reads
// out of bounds; what it calls sound is consistent; and the node table and
// its JSON and table output take whatever it gives.
#include <cstddef>
#include <cstdint>

#include "beaconwatch/judge/frame_decoder.h"
#include "beaconwatch/judge/node_table.h"
#include "beaconwatch/views/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beaconwatch;
  const DecodeResult r = DecodeFrame(data, size, size);
  static NodeTable table(TableSettings{10 * kSecond, 3 * kSecond, 2 * kSecond, 64});
  static const uint8_t in = table.AddInterface("fuzz0");
  static Micros now = 0;
  now += kSecond / 3;
  std::vector<Event> events;
  if (r.status == DecodeStatus::Ok) {
    const DecodedFrame& f = r.frame;
    if (f.tlvCount == 0 || f.nodeTlvLength == 0 || f.length != size) __builtin_trap();
    if (f.hasTrailer && (f.hsrTagged || (!f.sizeWrong && f.trailerSize > size))) __builtin_trap();
    if (f.cut) __builtin_trap();  // captured whole
    if (!f.hasSequence && f.supVersion != 0) __builtin_trap();
    (void)FrameJson(f, 1, "fuzz0", now).dump();
    table.Heard(f, in, now, events);
  } else if (IsMalformed(r.status)) {
    if (DescribeMalformed(r).empty()) __builtin_trap();
    table.Malformed(r, in, now, events);
  }
  // The same bytes as a capture cut short: read only where its node TLV is whole.
  const DecodeResult cut = DecodeFrame(data, size, size + 10);
  if (cut.status == DecodeStatus::Ok) {
    if (!cut.frame.cut || cut.frame.nodeTlv == 0 || cut.frame.hasTrailer) __builtin_trap();
    table.Heard(cut.frame, in, now, events);
  } else if (IsMalformed(cut.status)) {
    table.Malformed(cut, in, now, events);
  }
  table.Tick(now, events);
  for (const Event& event : events) (void)EventJson(event, table).dump();
  if (now % (20 * kSecond) == 0) {
    if (!nlohmann::json::accept(SnapshotText(table, now, 0))) __builtin_trap();
    for (const auto& line : TableLines(table, now, "fuzz", 100)) {
      if (line.size() > kTableWidth) __builtin_trap();
    }
  }
  return 0;
}
