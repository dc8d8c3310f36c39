// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/capture/pcapng_reader.h"

#include <algorithm>
#include <climits>

namespace beaconwatch {
namespace {

// No block of a capture of Ethernet frames comes near this; a larger
// length is damage, and is not allocated.
constexpr uint32_t kMaxBlock = 16 * 1024 * 1024;
constexpr uint16_t kOptionResolution = 9;
constexpr uint16_t kOptionOffset = 14;
constexpr uint16_t kOptionStatisticsStart = 2;   // isb_starttime
constexpr uint16_t kOptionInterfaceDrop = 5;     // isb_ifdrop
constexpr uint16_t kOptionSystemDrop = 7;        // isb_osdrop
// More statistics blocks than this between two packets are kept no longer.
constexpr size_t kMaxStatistics = 4096;
// Interface names are cut at this many characters.
constexpr size_t kMaxName = 64;
constexpr int64_t kMicrosPerSecond = 1'000'000;

// Microseconds since the epoch from a count of `units` per second since
// `offset` seconds, clamped to what an int64_t holds.
int64_t MicrosOf(uint64_t count, uint64_t unitsPerSecond, int64_t offsetSeconds) {
  // 128-bit arithmetic keeps count × 1,000,000 from overflowing before the division, which
  // truncates. A count of 1,500,000,000 at 1,000,000,000 units per second gives 1,500,000 µs.
  const __int128 micros = static_cast<__int128>(count) * kMicrosPerSecond / unitsPerSecond +
                          static_cast<__int128>(offsetSeconds) * kMicrosPerSecond;
  if (micros > INT64_MAX) return INT64_MAX;
  if (micros < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(micros);
}

}  // namespace

// Assembles `size` bytes in the current section's byte order: bytes 01 02 read as 0x0201
// little-endian and 0x0102 big-endian.
uint32_t PcapngReader::Word(const uint8_t* at, size_t size) const {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    const size_t shift = bigEndian_ ? 8 * (size - 1 - i) : 8 * i;
    value |= static_cast<uint32_t>(at[i]) << shift;
  }
  return value;
}

// Reads one whole block into body_. Zero bytes after a section has started is the clean end, but
// zero bytes at the very start is damage. Status::Packet here only means that a block was read.
PcapngReader::Status PcapngReader::ReadBlock(uint32_t& type, std::string& error) {
  uint8_t head[12];
  const size_t got = fread(head, 1, 8, file_);
  if (got == 0 && started_) return Status::End;
  if (got != 8) {
    error = started_ ? "the file ends inside a block" : "no pcapng section header";
    return Status::Damaged;
  }
  type = Word(head, 4);
  if (type == kPcapngSectionHeader) {
    // Its byte order, and with it that of its length, follows the length.
    if (fread(head + 8, 1, 4, file_) != 4) {
      error = "the file ends inside a section header";
      return Status::Damaged;
    }
    bigEndian_ = false;
    if (Word(head + 8, 4) != kPcapngByteOrderMagic) {
      bigEndian_ = true;
      if (Word(head + 8, 4) != kPcapngByteOrderMagic) {
        error = "a section header without its byte-order magic";
        return Status::Damaged;
      }
    }
  } else if (!started_) {
    error = "no pcapng section header";
    return Status::Damaged;
  }
  started_ = true;
  const uint32_t length = Word(head + 4, 4);
  const uint32_t least = type == kPcapngSectionHeader ? 28 : 12;
  // Every block holds at least its type and its two lengths (12 bytes). A section header also
  // holds its magic, version and section length (28 bytes). Every block length is a multiple of 4.
  if (length < least || length % 4 != 0 || length > kMaxBlock) {
    error = "a block of length " + std::to_string(length);
    return Status::Damaged;
  }
  // This is what remains after the bytes already read: a 32-byte block leaves 24, whose last 4
  // repeat the length and are dropped after the check.
  const size_t read = type == kPcapngSectionHeader ? 12 : 8;
  body_.resize(length - read);
  if (fread(body_.data(), 1, body_.size(), file_) != body_.size()) {
    error = "the file ends inside a block";
    return Status::Damaged;
  }
  if (Word(body_.data() + body_.size() - 4, 4) != length) {
    error = "a block whose two lengths differ";
    return Status::Damaged;
  }
  body_.resize(body_.size() - 4);  // now the body alone (after the magic for a section header)
  return Status::Packet;
}

// The body holds a 16-bit link type, 16 reserved bits, the snap length at offset 4, then options.
// The interface is added whatever its options hold, unless its time resolution is out of range.
bool PcapngReader::Interface(std::string& error) {
  if (body_.size() < 8) {
    error = "an interface description too short";
    return false;
  }
  PcapngInterface interface;
  interface.linkType = static_cast<uint16_t>(U16(0));
  interface.snapLength = U32(4);
  // Options: code, length, value padded to 4. A damaged list ends here; the
  // interface stands with what was read.
  for (size_t at = 8; at + 4 <= body_.size();) {
    const uint32_t code = U16(at), length = U16(at + 2);
    const size_t value = at + 4;
    if (code == kPcapngOptionEnd || value + length > body_.size()) break;
    if (code == kPcapngOptionName) {
      for (size_t i = 0; i < length && interface.name.size() < kMaxName; ++i) {
        const uint8_t c = body_[value + i];
        if (c == 0) break;
        // Copying stops at a NUL, and any other byte outside printable ASCII, space included,
        // becomes '?'.
        interface.name += (c > 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
      }
    } else if (code == kOptionResolution && length >= 1) {
      const uint8_t resolution = body_[value];
      const unsigned exponent = resolution & 0x7F;
      // With the high bit set the resolution is a power of two, otherwise a power of ten, and the
      // limits keep units within 64 bits. A resolution of 6 gives 1,000,000 units, and 0x8A gives
      // 1,024.
      if ((resolution & 0x80) != 0 ? exponent > 63 : exponent > 19) {
        error = "an interface with a time resolution of " + std::to_string(resolution);
        return false;
      }
      uint64_t units = 1;
      for (unsigned i = 0; i < exponent; ++i) units *= (resolution & 0x80) != 0 ? 2 : 10;
      interface.unitsPerSecond = units;
    } else if (code == kOptionOffset && length >= 8) {
      const uint64_t high = U32(value), low = U32(value + 4);
      // U32 already orders the bytes within each word; the section's byte order decides which word
      // is the high one.
      interface.offsetSeconds = static_cast<int64_t>(bigEndian_ ? (high << 32 | low) : (low << 32 | high));
    }
    // Values are padded to 4, so an option with a length of 5 moves on 12 bytes from its start.
    at = value + ((length + 3u) & ~3u);
  }
  // The default number counts interfaces over all sections, not within this one.
  if (interface.name.empty()) interface.name = "if" + std::to_string(interfaces_.size());
  interfaces_.push_back(std::move(interface));
  return true;
}

void PcapngReader::Statistics() {
  // Interface, time high, time low, then options; a block of an interface
  // not described, or damaged, tells nothing and is skipped.
  if (body_.size() < 12 || statistics_.size() >= kMaxStatistics) return;
  const uint32_t interface = U32(0);
  // Interface numbers are local to the section, and sectionBase_ maps them onto interfaces_.
  if (interface >= interfaces_.size() - sectionBase_) return;
  const PcapngInterface& described = interfaces_[sectionBase_ + interface];
  const auto timeAt = [&](size_t at) {
    const uint64_t count = static_cast<uint64_t>(U32(at)) << 32 | U32(at + 4);
    return MicrosOf(count, described.unitsPerSecond, described.offsetSeconds);
  };
  // An option of 64 bits, in the section's byte order.
  const auto u64At = [&](size_t at) {
    const uint64_t first = U32(at), second = U32(at + 4);
    return bigEndian_ ? first << 32 | second : second << 32 | first;
  };
  PcapngStatistics statistics;
  statistics.interface = static_cast<uint32_t>(sectionBase_ + interface);
  statistics.time = timeAt(4);
  for (size_t at = 12; at + 4 <= body_.size();) {
    const uint32_t code = U16(at), length = U16(at + 2);
    const size_t value = at + 4;
    if (code == kPcapngOptionEnd || value + length > body_.size()) break;
    // Interface drops and system drops both add to one count.
    if (length == 8 && (code == kOptionInterfaceDrop || code == kOptionSystemDrop)) {
      statistics.dropped += u64At(value);
      statistics.hasDropped = true;
    } else if (length == 8 && code == kOptionStatisticsStart) {
      statistics.startTime = timeAt(value);  // high word first, as the block's own time
    }
    at = value + ((length + 3u) & ~3u);
  }
  statistics_.push_back(statistics);
}

// Handles section, interface and statistics blocks itself, skips unknown blocks, and returns at
// the first packet block, at the end, or on damage. The packet's bytes point into body_ and hold
// only until the next call.
PcapngReader::Status PcapngReader::Next(PcapngPacket& packet, std::string& error) {
  for (;;) {
    uint32_t type = 0;
    const Status status = ReadBlock(type, error);
    if (status != Status::Packet) return status;
    const size_t known = interfaces_.size() - sectionBase_;
    size_t dataAt = 0, interface = 0, captured = 0, wire = 0;
    uint64_t count = 0;
    bool timed = true;
    switch (type) {
      case kPcapngSectionHeader:
        // A section body needs its version and section length (12 bytes), and only major version 1
        // is read.
        if (body_.size() < 12 || U16(0) != 1) {
          error = "a section of pcapng version " + (body_.size() < 2 ? std::string("?") : std::to_string(U16(0)));
          return Status::Damaged;
        }
        // Interfaces described from here on are numbered from 0 again, and are found from
        // sectionBase_ onwards.
        sectionBase_ = interfaces_.size();  // interface numbers start again
        continue;
      case kPcapngInterfaceDescription:
        if (!Interface(error)) return Status::Damaged;
        continue;
      case kPcapngInterfaceStatistics:
        Statistics();
        continue;
      case kPcapngEnhancedPacket:
      case kPcapngOldPacket:  // its interface in 16 bits, then a count of drops
        // A block that is too short leaves dataAt at 0, which the check below reports as damage.
        if (body_.size() < 20) break;
        interface = type == kPcapngOldPacket ? U16(0) : U32(0);
        // The timestamp is stored high word first, then low word.
        count = static_cast<uint64_t>(U32(4)) << 32 | U32(8);
        captured = U32(12);
        wire = U32(16);
        dataAt = 20;
        break;
      // A simple packet block names no interface (so 0) and no time: it keeps the previous
      // packet's time. Its captured length comes from the block size and is cut below to the snap
      // length.
      case kPcapngSimplePacket:
        if (body_.size() < 4) break;
        wire = U32(0);
        dataAt = 4;
        captured = std::min(wire, body_.size() - 4);
        timed = false;
        break;
      default:
        continue;  // name resolution, comments, ...
    }
    // dataAt is at most body_'s size here, so the subtraction cannot wrap.
    if (dataAt == 0 || captured > body_.size() - dataAt) {
      error = "a packet block shorter than its packet";
      return Status::Damaged;
    }
    if (interface >= known) {
      error = "a packet on interface " + std::to_string(interface) + ", of " + std::to_string(known) + " described";
      return Status::Damaged;
    }
    const PcapngInterface& described = interfaces_[sectionBase_ + interface];
    if (!timed && described.snapLength != 0) captured = std::min<size_t>(captured, described.snapLength);
    if (timed) lastTime_ = MicrosOf(count, described.unitsPerSecond, described.offsetSeconds);
    packet.bytes = body_.data() + dataAt;
    packet.length = captured;
    // The wire length is never reported below the captured one.
    packet.wireLength = std::max(wire, captured);
    packet.time = lastTime_;
    packet.interface = static_cast<uint32_t>(sectionBase_ + interface);
    return Status::Packet;
  }
}

}  // namespace beaconwatch
