// SPDX-License-Identifier: Apache-2.0
// A reader of pcapng files that keeps what libpcap's reader hides: the
// interface every packet was captured on. Two interfaces in one file are
// two LANs (tshark -i eth1 -i eth2 -w both.pcapng). Reads Section Header,
// Interface Description, Enhanced, Simple and the old Packet Blocks in
// either byte order, and of the Interface Statistics Blocks the frames the
// capture dropped; skips every other block, and takes any damage as the
// end of the file with its reason, never more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace beaconwatch {

// The format's numbers, for the reader and the writer alike.
inline constexpr uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t kPcapngInterfaceDescription = 0x00000001;
inline constexpr uint32_t kPcapngOldPacket = 0x00000002;
inline constexpr uint32_t kPcapngSimplePacket = 0x00000003;
inline constexpr uint32_t kPcapngInterfaceStatistics = 0x00000005;
inline constexpr uint32_t kPcapngEnhancedPacket = 0x00000006;
inline constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
inline constexpr uint16_t kPcapngOptionEnd = 0;
inline constexpr uint16_t kPcapngOptionName = 2;  // if_name

struct PcapngInterface {
  std::string name;  // its if_name option (printable characters only), else "if<N>"
  uint16_t linkType = 0;
  uint32_t snapLength = 0;
  uint64_t unitsPerSecond = 1'000'000;  // if_tsresol
  int64_t offsetSeconds = 0;            // if_tsoffset
};

struct PcapngPacket {
  const uint8_t* bytes = nullptr;  // valid until the next call
  size_t length = 0;               // captured
  size_t wireLength = 0;           // on the wire
  int64_t time = 0;                // microseconds since the epoch
  uint32_t interface = 0;          // index into Interfaces(), over every section;
                                   // its link type tells how to read the bytes
};

// An Interface Statistics Block's drops: counts since the capture of its
// interface began (isb_ifdrop, frames the interface dropped; isb_osdrop,
// frames the capturing system dropped), as far as the block gives them.
struct PcapngStatistics {
  uint32_t interface = 0;  // as PcapngPacket::interface
  int64_t time = 0;        // microseconds since the epoch
  int64_t startTime = 0;   // isb_starttime, 0 when not given
  uint64_t dropped = 0;    // isb_ifdrop + isb_osdrop
  bool hasDropped = false;  // either was given
};

class PcapngReader {
 public:
  enum class Status { Packet, End, Damaged };

  // Reads from `file` (not owned), which stands at the Section Header Block.
  explicit PcapngReader(FILE* file) : file_(file) {}

  // The next packet; End at the end of the file; Damaged with the reason in
  // `error` on a file that is not sound from there on.
  Status Next(PcapngPacket& packet, std::string& error);
  // Every interface described so far; those of a later section follow those
  // of an earlier one.
  const std::vector<PcapngInterface>& Interfaces() const { return interfaces_; }
  // The statistics blocks read since the last call, in the file's order;
  // those read before a packet come before it in time.
  std::vector<PcapngStatistics> TakeStatistics() { return std::move(statistics_); }

 private:
  Status ReadBlock(uint32_t& type, std::string& error);
  bool Interface(std::string& error);
  void Statistics();
  uint32_t Word(const uint8_t* at, size_t size) const;
  uint32_t U16(size_t at) const { return Word(body_.data() + at, 2); }
  uint32_t U32(size_t at) const { return Word(body_.data() + at, 4); }

  FILE* file_;
  std::vector<uint8_t> body_;  // the block being read, without its type and lengths
  bool started_ = false;
  bool bigEndian_ = false;  // the section's byte order
  size_t sectionBase_ = 0;  // index of the section's interface 0
  std::vector<PcapngInterface> interfaces_;
  int64_t lastTime_ = 0;  // a Simple Packet Block has no time of its own
  std::vector<PcapngStatistics> statistics_;
};

}  // namespace beaconwatch
