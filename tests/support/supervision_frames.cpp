// SPDX-License-Identifier: Apache-2.0
#include "tests/support/supervision_frames.h"

#include <pcap/pcap.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "wire/supervision.h"

namespace testing_support {
namespace {

// 16 bits, high byte first.
void PutWord(Bytes& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word & 0xFF));
}

// pcapng fields in the section's byte order.
void PutNumber(Bytes& out, uint64_t value, int size, bool bigEndian) {
  // Writes the low `size` bytes of `value`: 0x0102 with size 2 gives 01 02 big-endian and 02 01
  // little-endian.
  for (int i = 0; i < size; ++i) {
    const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// One pcapng block: type, total length, body padded to 4, total length.
void PutBlock(Bytes& out, uint32_t type, const Bytes& body, bool bigEndian) {
  // The total counts the padded body plus the type and both length fields. A 5-byte body pads to 8
  // and gives a total of 20.
  Bytes padded = body;
  while (padded.size() % 4 != 0) padded.push_back(0);
  const auto total = static_cast<uint32_t>(padded.size() + 12);
  PutNumber(out, type, 4, bigEndian);
  PutNumber(out, total, 4, bigEndian);
  out.insert(out.end(), padded.begin(), padded.end());
  PutNumber(out, total, 4, bigEndian);
}

}  // namespace

// An empty length means BuildFrame writes the value's own size.
Tlv MacTlv(uint8_t type, const Mac& mac) { return Tlv{type, Bytes(mac.begin(), mac.end()), std::nullopt}; }

Tlv TwoMacTlv(uint8_t type, const Mac& a, const Mac& b) {
  Bytes value(a.begin(), a.end());
  value.insert(value.end(), b.begin(), b.end());
  return Tlv{type, value, std::nullopt};
}

Tlv EndTlv() { return Tlv{0, {}, std::nullopt}; }

Bytes BuildFrame(const FrameShape& shape) {
  // The destination starts from kSupervisionDestination with its sixth byte replaced by
  // destinationLast.
  Bytes out(wire::kSupervisionDestination.begin(), wire::kSupervisionDestination.end());
  out[5] = shape.destinationLast;
  for (uint8_t b : shape.source) out.push_back(b);  // byte by byte: g++ 12 in Release misjudges an insert here
  for (uint16_t vlan : shape.vlans) {
    PutWord(out, wire::kVlanEtherType);
    PutWord(out, vlan);
  }
  // Where the HSR path-and-size word sits, so it can be filled in once the frame's length is
  // final.
  size_t hsrAt = 0;
  if (shape.hsrPath) {
    PutWord(out, wire::kHsrEtherType);
    hsrAt = out.size();
    PutWord(out, 0);  // path and size, once the size is known
    PutWord(out, shape.hsrSequence);
  }
  PutWord(out, wire::kSupervisionEtherType);
  // The supervision path goes in the top 4 bits and the version in the low 12: path 1, version 1
  // gives 0x1001.
  PutWord(out, static_cast<uint16_t>((shape.supPath << 12) | (shape.supVersion & 0x0FFF)));
  // A version-0 frame carries no sequence number unless numberedVersion0 asks for one.
  if (shape.supVersion >= 1 || shape.numberedVersion0) PutWord(out, shape.sequence);
  for (const Tlv& tlv : shape.tlvs) {
    out.push_back(tlv.type);
    // A set length is written as given, even when it differs from the value's size.
    out.push_back(tlv.length.value_or(static_cast<uint8_t>(tlv.value.size())));
    out.insert(out.end(), tlv.value.begin(), tlv.value.end());
  }
  // Padding comes before both size computations, so the HSR size and the trailer size include it.
  if (out.size() < shape.padTo) out.resize(shape.padTo, 0);
  const size_t header = wire::kEthernetHeaderLength + wire::kVlanTagLength * shape.vlans.size();
  if (shape.hsrPath) {
    // The LSDU size counts from the HSR tag's path field to the end.
    const auto size = static_cast<uint16_t>(out.size() - header);
    // The path goes in the top 4 bits of the word and the size in the other 12.
    out[hsrAt] = static_cast<uint8_t>((*shape.hsrPath << 4) | (size >> 8));
    out[hsrAt + 1] = static_cast<uint8_t>(size & 0xFF);
  }
  if (shape.trailer) {
    const auto size =
        shape.trailer->size.value_or(static_cast<uint16_t>(out.size() + wire::kTrailerLength - header));
    PutWord(out, shape.trailer->sequence);
    // The LAN goes in the top 4 bits and the size's low 12 bits follow.
    PutWord(out, static_cast<uint16_t>((shape.trailer->lan << 12) | (size & 0x0FFF)));
    PutWord(out, wire::kTrailerSuffix);
  }
  return out;
}

Bytes KernelPrpFrame(const Mac& mac, uint16_t sequence, uint8_t lan, uint16_t trailerSequence) {
  FrameShape shape;
  shape.source = mac;
  shape.sequence = sequence;
  // A duplicate-discard TLV holding the card's own MAC, then the end TLV; the trailer takes its
  // size from BuildFrame.
  shape.tlvs = {MacTlv(wire::kTlvPrpDuplicateDiscard, mac), EndTlv()};
  shape.trailer = PrpTrailer{trailerSequence, lan, std::nullopt};
  return BuildFrame(shape);
}

Bytes KernelHsrV0Frame(const Mac& mac, uint16_t sequence, uint8_t type, uint8_t path) {
  FrameShape shape;
  shape.source = mac;
  shape.supPath = path;
  shape.supVersion = 0;
  shape.numberedVersion0 = true;
  shape.sequence = sequence;
  // The second MAC is all zeros.
  shape.tlvs = {TwoMacTlv(type, mac, Mac{})};
  return BuildFrame(shape);
}

// Rewraps an Ethernet frame under a Linux cooked-capture header, SLL2 when `v2` is set and SLL
// otherwise. It needs at least 14 bytes of input.
Bytes CookedFrame(const Bytes& ethernet, bool v2, uint32_t interfaceIndex) {
  Bytes out;
  const auto put32 = [&](uint32_t value) {
    PutWord(out, static_cast<uint16_t>(value >> 16));
    PutWord(out, static_cast<uint16_t>(value & 0xFFFF));
  };
  // The group bit of the first destination byte decides the packet type: 2 for multicast, 0 for a
  // frame to this host.
  const bool multicast = (ethernet.at(0) & 1) != 0;
  if (v2) {
    out.insert(out.end(), ethernet.begin() + 12, ethernet.begin() + 14);  // protocol
    PutWord(out, 0);
    put32(interfaceIndex);
    PutWord(out, 1);  // ARPHRD_ETHER
    out.push_back(multicast ? 2 : 0);
    out.push_back(6);
  } else {
    PutWord(out, multicast ? 2 : 0);
    PutWord(out, 1);
    PutWord(out, 6);
  }
  // The source MAC is written with address length 6, then two zero bytes fill the 8-byte address
  // field. The payload starts after the EtherType.
  out.insert(out.end(), ethernet.begin() + 6, ethernet.begin() + 12);  // the sender
  PutWord(out, 0);  // the address padded to 8
  if (!v2) out.insert(out.end(), ethernet.begin() + 12, ethernet.begin() + 14);
  out.insert(out.end(), ethernet.begin() + 14, ethernet.end());
  return out;
}

void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames, int linkType) {
  // A handle with no device, used only to give the dump file its link type, snapshot length and
  // microsecond precision.
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 65535, PCAP_TSTAMP_PRECISION_MICRO);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  for (const TimedFrame& frame : frames) {
    pcap_pkthdr header{};
    const double whole = std::floor(frame.time);
    header.ts.tv_sec = static_cast<time_t>(whole);
    // The time is split into whole seconds and rounded microseconds: 12.3456789 gives 12 s and
    // 345679 µs.
    header.ts.tv_usec = static_cast<suseconds_t>(std::llround((frame.time - whole) * 1e6));
    header.caplen = static_cast<bpf_u_int32>(frame.bytes.size());
    // The original length is never below the captured one, and a larger wireLength records a
    // truncated frame.
    header.len = static_cast<bpf_u_int32>(std::max(frame.bytes.size(), frame.wireLength));
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

Bytes PcapngBytes(const std::vector<TimedFrame>& frames, const PcapngLayout& layout,
                  const std::vector<uint16_t>& linkTypes, const std::vector<InterfaceStatistics>& statistics) {
  const bool big = layout.bigEndian;
  Bytes out;
  Bytes section;
  // The magic in the chosen byte order lets a reader detect that order. Version 1.0 is written,
  // and a section length of all ones means unknown.
  PutNumber(section, 0x1A2B3C4D, 4, big);  // byte order magic
  PutNumber(section, 1, 2, big);
  PutNumber(section, 0, 2, big);
  PutNumber(section, 0xFFFFFFFFFFFFFFFF, 8, big);  // section length unknown
  PutBlock(out, 0x0A0D0D0A, section, big);
  for (size_t i = 0; i < layout.interfaces.size(); ++i) {
    const std::string& name = layout.interfaces[i];
    Bytes interface;
    // Interfaces without an entry in linkTypes are Ethernet.
    PutNumber(interface, i < linkTypes.size() ? linkTypes[i] : DLT_EN10MB, 2, big);
    PutNumber(interface, 0, 2, big);
    PutNumber(interface, 65535, 4, big);
    // Each option is a code, a length, and a value padded to 4 bytes.
    const auto option = [&](uint16_t code, const Bytes& value) {
      PutNumber(interface, code, 2, big);
      PutNumber(interface, value.size(), 2, big);
      interface.insert(interface.end(), value.begin(), value.end());
      while (interface.size() % 4 != 0) interface.push_back(0);
    };
    // Option 2 is the name and option 9 the time resolution. The end-of-options marker is written
    // only when either was present.
    if (!name.empty()) option(2, Bytes(name.begin(), name.end()));
    if (layout.resolution) option(9, Bytes{*layout.resolution});
    if (!name.empty() || layout.resolution) option(0, {});
    PutBlock(out, 0x00000001, interface, big);
  }
  // The time in units of the interface's resolution: 10^-n or 2^-n s.
  const uint8_t resolution = layout.resolution.value_or(6);
  // Resolution 6, the default, gives 1e6 units a second; 9 gives 1e9. With the top bit set the
  // base is 2, so 0x8A gives 1024.
  const double perSecond = std::pow((resolution & 0x80) != 0 ? 2.0 : 10.0, resolution & 0x7F);
  size_t statisticsWritten = 0;
  // Writes each statistics block whose time lies strictly before `time`, in the given order. The
  // list must be sorted by time to interleave correctly.
  const auto statisticsUpTo = [&](double time) {
    for (; statisticsWritten < statistics.size() && statistics[statisticsWritten].time < time;
         ++statisticsWritten) {
      const InterfaceStatistics& written = statistics[statisticsWritten];
      // 64-bit units written high half first: 5000.5 s at 1e6 is 5000500000 units, so high 1 and
      // low 705532704.
      const auto units = static_cast<uint64_t>(std::llround(written.time * perSecond));
      Bytes block;
      PutNumber(block, written.interface, 4, big);
      PutNumber(block, units >> 32, 4, big);
      PutNumber(block, units & 0xFFFFFFFF, 4, big);
      // Drop counts from the interface (code 5) and from the system (code 7), each an 8-byte
      // option written only when present.
      for (const auto& [code, value] : {std::pair{5, written.interfaceDropped}, {7, written.systemDropped}}) {
        if (!value) continue;
        PutNumber(block, code, 2, big);
        PutNumber(block, 8, 2, big);
        PutNumber(block, *value, 8, big);
      }
      // A zero code and a zero length end the options.
      PutNumber(block, 0, 4, big);  // the end of the options
      PutBlock(out, 0x00000005, block, big);
    }
  };
  for (const TimedFrame& frame : frames) {
    statisticsUpTo(frame.time);
    const auto units = static_cast<uint64_t>(std::llround(frame.time * perSecond));
    Bytes packet;
    PutNumber(packet, frame.interface, 4, big);
    PutNumber(packet, units >> 32, 4, big);
    PutNumber(packet, units & 0xFFFFFFFF, 4, big);
    PutNumber(packet, frame.bytes.size(), 4, big);
    // The original length is at least the captured length, as in WritePcap.
    PutNumber(packet, std::max(frame.bytes.size(), frame.wireLength), 4, big);
    packet.insert(packet.end(), frame.bytes.begin(), frame.bytes.end());
    PutBlock(out, 0x00000006, packet, big);
  }
  // An infinite time flushes the statistics that lie at or after the last frame.
  statisticsUpTo(std::numeric_limits<double>::infinity());
  return out;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  // An empty buffer skips fwrite, leaving an empty file.
  if (file == nullptr || (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())) {
    if (file != nullptr) fclose(file);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(file);
}

Bytes ReadBytes(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  Bytes bytes;
  for (int c; (c = getc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  fclose(file);
  return bytes;
}

Bytes Gzip(const Bytes& bytes) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer has room from deflateBound plus 32 bytes, so one deflate call with Z_FINISH is
  // expected to finish. Any other return throws after the stream is freed.
  Bytes out(deflateBound(&z, bytes.size()) + 32);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

void WritePcapng(const std::string& path, const std::vector<TimedFrame>& frames, const PcapngLayout& layout,
                 const std::vector<uint16_t>& linkTypes, const std::vector<InterfaceStatistics>& statistics) {
  WriteBytes(path, PcapngBytes(frames, layout, linkTypes, statistics));
}

}  // namespace testing_support
