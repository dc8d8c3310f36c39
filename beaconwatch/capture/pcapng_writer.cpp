// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/capture/pcapng_writer.h"

#include <cstring>

#include "beaconwatch/capture/pcapng_reader.h"

namespace beaconwatch {
namespace {

// The snap length every Interface Description Block declares; Write records whatever captured
// length it is given.
constexpr uint32_t kSnapLength = 65535;

// Appends the raw bytes of `value` in this machine's byte order. The section header's byte-order
// magic is written the same way, which is how a reader learns the order of every other number in
// the file.
template <typename T>
void Put(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// pcapng blocks and option values end on a 32-bit boundary. For example, an interface named "eth1"
// (4 bytes) follows 12 bytes of fields and option header: 16 bytes, no padding. A 5-byte name
// gives 17 bytes, padded to 20.
void Pad(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

// Section header body: byte-order magic, major version 1, minor version 0, and a section length of
// all ones for "not known". The constructor writes it at once, so it precedes every interface and
// packet block.
PcapngWriter::PcapngWriter(FILE* file) : file_(file) {
  std::vector<uint8_t> section;
  Put<uint32_t>(section, kPcapngByteOrderMagic);
  Put<uint16_t>(section, 1);
  Put<uint16_t>(section, 0);
  Put<uint64_t>(section, ~uint64_t{0});  // length not known
  Block(kPcapngSectionHeader, section);
}

void PcapngWriter::Block(uint32_t type, const std::vector<uint8_t>& body) {
  // Total length covers the type word, both length words and the body. An empty section would be
  // 12; the 16-byte section header body gives 28. Callers pad the body, so the total is a multiple
  // of 4.
  const auto total = static_cast<uint32_t>(12 + body.size());
  // `&&` short-circuits on `good_`, so after the first failed write nothing more is written. The
  // file then ends at or inside the block that failed.
  good_ = good_ && fwrite(&type, 4, 1, file_) == 1 && fwrite(&total, 4, 1, file_) == 1 &&
          (body.empty() || fwrite(body.data(), 1, body.size(), file_) == body.size()) &&
          fwrite(&total, 4, 1, file_) == 1;
}

// Interface Description body: link type, two reserved zero bytes, snap length, an if_name option
// whose length field holds the name's unpadded size, the name, padding, then the end of options.
uint32_t PcapngWriter::AddInterface(const std::string& name, uint16_t linkType) {
  body_.clear();
  Put<uint16_t>(body_, linkType);
  Put<uint16_t>(body_, 0);
  Put<uint32_t>(body_, kSnapLength);
  Put<uint16_t>(body_, kPcapngOptionName);
  Put<uint16_t>(body_, static_cast<uint16_t>(name.size()));
  body_.insert(body_.end(), name.begin(), name.end());
  Pad(body_);
  // The four zero bytes are the end-of-options code and its zero length together.
  Put<uint32_t>(body_, kPcapngOptionEnd);  // end of options (code and length)
  Block(kPcapngInterfaceDescription, body_);
  // Returns the count before incrementing, so indices run 0, 1, 2 in call order, the order in
  // which readers number a section's interface descriptions.
  return interfaces_++;
}

// Enhanced Packet Block body: interface index, timestamp high and low words, captured and on-wire
// lengths, frame bytes, padding. No if_tsresol option is written, so readers apply the default
// microsecond resolution, which `micros` already has.
void PcapngWriter::Write(uint32_t interface, int64_t micros, const uint8_t* bytes, size_t length,
                         size_t wireLength) {
  body_.clear();
  // The timestamp is split as an unsigned 64-bit value. For example, micros 0x123456789 gives a
  // high word of 0x1 and a low word of 0x23456789.
  const auto time = static_cast<uint64_t>(micros);
  Put<uint32_t>(body_, interface);
  Put<uint32_t>(body_, static_cast<uint32_t>(time >> 32));
  Put<uint32_t>(body_, static_cast<uint32_t>(time));
  Put<uint32_t>(body_, static_cast<uint32_t>(length));
  Put<uint32_t>(body_, static_cast<uint32_t>(wireLength));
  body_.insert(body_.end(), bytes, bytes + length);
  Pad(body_);
  Block(kPcapngEnhancedPacket, body_);
}

}  // namespace beaconwatch
