#include "tests/support/supervision_frames.h"

#include <pcap/pcap.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "wire/supervision.h"

namespace testing_support {
namespace {

void PutWord(Bytes& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word & 0xFF));
}

void PutLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutLe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// One pcapng block: type, total length, body padded to 4, total length.
void PutBlock(Bytes& out, uint32_t type, const Bytes& body) {
  Bytes padded = body;
  while (padded.size() % 4 != 0) padded.push_back(0);
  const auto total = static_cast<uint32_t>(padded.size() + 12);
  PutLe32(out, type);
  PutLe32(out, total);
  out.insert(out.end(), padded.begin(), padded.end());
  PutLe32(out, total);
}

}  // namespace

Tlv MacTlv(uint8_t type, const Mac& mac) { return Tlv{type, Bytes(mac.begin(), mac.end()), std::nullopt}; }

Tlv TwoMacTlv(uint8_t type, const Mac& a, const Mac& b) {
  Bytes value(a.begin(), a.end());
  value.insert(value.end(), b.begin(), b.end());
  return Tlv{type, value, std::nullopt};
}

Tlv EndTlv() { return Tlv{0, {}, std::nullopt}; }

Bytes BuildFrame(const FrameSpec& spec) {
  Bytes out(wire::kSupervisionDestination.begin(), wire::kSupervisionDestination.end());
  out[5] = spec.destinationLast;
  out.insert(out.end(), spec.source.begin(), spec.source.end());
  for (uint16_t vlan : spec.vlans) {
    PutWord(out, wire::kVlanEtherType);
    PutWord(out, vlan);
  }
  size_t hsrAt = 0;
  if (spec.hsrPath) {
    PutWord(out, wire::kHsrEtherType);
    hsrAt = out.size();
    PutWord(out, 0);  // path and size, once the size is known
    PutWord(out, spec.hsrSequence);
  }
  PutWord(out, wire::kSupervisionEtherType);
  PutWord(out, static_cast<uint16_t>((spec.supPath << 12) | (spec.supVersion & 0x0FFF)));
  if (spec.supVersion >= 1) PutWord(out, spec.sequence);
  for (const Tlv& tlv : spec.tlvs) {
    out.push_back(tlv.type);
    out.push_back(tlv.length.value_or(static_cast<uint8_t>(tlv.value.size())));
    out.insert(out.end(), tlv.value.begin(), tlv.value.end());
  }
  if (out.size() < spec.padTo) out.resize(spec.padTo, 0);
  const size_t header = wire::kEthernetHeaderLength + wire::kVlanTagLength * spec.vlans.size();
  if (spec.hsrPath) {
    // The LSDU size counts from the HSR tag's path field to the end.
    const auto size = static_cast<uint16_t>(out.size() - header);
    out[hsrAt] = static_cast<uint8_t>((*spec.hsrPath << 4) | (size >> 8));
    out[hsrAt + 1] = static_cast<uint8_t>(size & 0xFF);
  }
  if (spec.trailer) {
    const auto size =
        spec.trailer->size.value_or(static_cast<uint16_t>(out.size() + wire::kTrailerLength - header));
    PutWord(out, spec.trailer->sequence);
    PutWord(out, static_cast<uint16_t>((spec.trailer->lan << 12) | (size & 0x0FFF)));
    PutWord(out, wire::kTrailerSuffix);
  }
  return out;
}

Bytes KernelPrpFrame(const Mac& mac, uint16_t sequence, uint8_t lan, uint16_t trailerSequence) {
  FrameSpec spec;
  spec.source = mac;
  spec.sequence = sequence;
  spec.tlvs = {MacTlv(wire::kTlvPrpDuplicateDiscard, mac), EndTlv()};
  spec.trailer = PrpTrailer{trailerSequence, lan, std::nullopt};
  return BuildFrame(spec);
}

void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  for (const TimedFrame& frame : frames) {
    pcap_pkthdr header{};
    const double whole = std::floor(frame.time);
    header.ts.tv_sec = static_cast<time_t>(whole);
    header.ts.tv_usec = static_cast<suseconds_t>(std::llround((frame.time - whole) * 1e6));
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

void WritePcapng(const std::string& path, const std::vector<TimedFrame>& frames) {
  Bytes out;
  Bytes section;
  PutLe32(section, 0x1A2B3C4D);  // byte order magic
  PutLe16(section, 1);
  PutLe16(section, 0);
  PutLe32(section, 0xFFFFFFFF);  // section length unknown
  PutLe32(section, 0xFFFFFFFF);
  PutBlock(out, 0x0A0D0D0A, section);
  Bytes interface;
  PutLe16(interface, DLT_EN10MB);
  PutLe16(interface, 0);
  PutLe32(interface, 65535);
  PutBlock(out, 0x00000001, interface);  // default resolution: microseconds
  for (const TimedFrame& frame : frames) {
    const auto micros = static_cast<uint64_t>(std::llround(frame.time * 1e6));
    Bytes packet;
    PutLe32(packet, 0);  // interface 0
    PutLe32(packet, static_cast<uint32_t>(micros >> 32));
    PutLe32(packet, static_cast<uint32_t>(micros & 0xFFFFFFFF));
    PutLe32(packet, static_cast<uint32_t>(frame.bytes.size()));
    PutLe32(packet, static_cast<uint32_t>(frame.bytes.size()));
    packet.insert(packet.end(), frame.bytes.begin(), frame.bytes.end());
    PutBlock(out, 0x00000006, packet);
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || fwrite(out.data(), 1, out.size(), file) != out.size()) {
    if (file != nullptr) fclose(file);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(file);
}

}  // namespace testing_support
