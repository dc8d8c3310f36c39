// SPDX-License-Identifier: Apache-2.0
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
  uint16_t sequence = 0;  // written from version 1 on, and in version 0 when numbered
  bool numberedVersion0 = false;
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
// The kernel's HSR version 0 frame: EtherType 88FB with no HSR tag, SupPath
// `path` (the port's lane), version 0, the number, TLV `type` (22 announce,
// 23 life check) of length 12 holding the MAC and six zero bytes, padding.
Bytes KernelHsrV0Frame(const Mac& mac, uint16_t sequence, uint8_t type, uint8_t path);

struct TimedFrame {
  double time = 0;  // seconds since the epoch
  Bytes bytes;
  uint32_t interface = 0;  // in pcapng: the interface it was captured on
  size_t wireLength = 0;   // on the wire, where more than `bytes` (a capture cut by its snap length)
};

// An Interface Statistics Block: at `time`, the drops of `interface` since
// its capture began, as isb_ifdrop and (where given) isb_osdrop.
struct InterfaceStatistics {
  double time = 0;
  uint32_t interface = 0;
  std::optional<uint64_t> interfaceDropped;
  std::optional<uint64_t> systemDropped;
};

// How a pcapng file is laid out: its interfaces (an empty name writes no
// if_name option), the byte order, the time resolution as if_tsresol.
struct PcapngLayout {
  std::vector<std::string> interfaces = {""};
  bool bigEndian = false;
  std::optional<uint8_t> resolution;  // else microseconds
};

// An Ethernet frame as a Linux cooked capture holds it: SLL (link type
// 113) or, with the interface's index, SLL2 (276). The destination is lost.
Bytes CookedFrame(const Bytes& ethernet, bool v2, uint32_t interfaceIndex = 0);

// Through libpcap's own writer, of frames of `linkType`.
void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames, int linkType = 1);
// pcapng, block by block: section header, the interfaces (of `linkTypes`
// in order, Ethernet where none is given), one enhanced packet block per
// frame, and the `statistics` blocks, each before the first frame later
// than it.
Bytes PcapngBytes(const std::vector<TimedFrame>& frames, const PcapngLayout& layout = {},
                  const std::vector<uint16_t>& linkTypes = {}, const std::vector<InterfaceStatistics>& statistics = {});
void WritePcapng(const std::string& path, const std::vector<TimedFrame>& frames, const PcapngLayout& layout = {},
                 const std::vector<uint16_t>& linkTypes = {}, const std::vector<InterfaceStatistics>& statistics = {});
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);
// gzip-compressed, as gzip writes it.
Bytes Gzip(const Bytes& bytes);

}  // namespace testing_support
