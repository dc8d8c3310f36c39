// Supervision frames of every kind for the tests, written field by field
// (VLAN and HSR tags, PRP trailer, any TLVs, broken ones too), and capture
// files in pcap and pcapng form to hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testbed.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct Tlv {
  uint8_t type = 0;
  Bytes value;  // its length byte is value.size() unless `length` is set
  std::optional<uint8_t> length;
};

struct PrpTrailer {
  uint16_t sequence = 0;
  uint8_t lan = 0xA;
  std::optional<uint16_t> size;  // else the right one for the frame
};

struct FrameShape {
  Mac source{};
  uint8_t destinationLast = 0x00;
  std::vector<uint16_t> vlans;  // VLAN ids, one 8100 tag each
  std::optional<uint16_t> hsrPath;  // an HSR tag with this path (4 bits)
  uint16_t hsrSequence = 0;
  uint8_t supPath = 0;
  uint16_t supVersion = 1;
  uint16_t sequence = 0;  // written from version 1 on
  std::vector<Tlv> tlvs;  // the end TLV included where wanted
  size_t padTo = 60;      // zero padding up to this length (before any trailer)
  std::optional<PrpTrailer> trailer;
};

Tlv MacTlv(uint8_t type, const Mac& mac);
Tlv TwoMacTlv(uint8_t type, const Mac& a, const Mac& b);
Tlv EndTlv();

Bytes BuildFrame(const FrameShape& shape);
// The kernel's PRP frame: TLV 20 with the MAC, end, padding to 60, trailer.
Bytes KernelPrpFrame(const Mac& mac, uint16_t sequence, uint8_t lan, uint16_t trailerSequence);

struct TimedFrame {
  double time = 0;  // seconds since the epoch
  Bytes bytes;
  uint32_t interface = 0;  // in pcapng: the interface it was captured on
  size_t wireLength = 0;   // on the wire, where more than `bytes` (a capture cut by its snap length)
};

// How a pcapng file is laid out: its interfaces (an empty name writes no
// if_name option), the byte order, the time resolution as if_tsresol.
struct PcapngLayout {
  std::vector<std::string> interfaces = {""};
  bool bigEndian = false;
  std::optional<uint8_t> resolution;  // else microseconds
};

// Through libpcap's own writer.
void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames);
// pcapng, block by block: section header, the Ethernet interfaces, one
// enhanced packet block per frame.
Bytes PcapngBytes(const std::vector<TimedFrame>& frames, const PcapngLayout& layout = {});
void WritePcapng(const std::string& path, const std::vector<TimedFrame>& frames, const PcapngLayout& layout = {});
void WriteBytes(const std::string& path, const Bytes& bytes);

}  // namespace testing_support
