// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/frame_decoder.h"

#include <algorithm>

#include "wire/supervision.h"

namespace beaconwatch {
namespace {

// Reads big-endian fields from a bounded span; a read past the end fails.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t end) : bytes_(bytes), end_(end) {}
  size_t offset() const { return offset_; }
  size_t left() const { return end_ - offset_; }
  bool Word(uint16_t& value) {
    if (left() < 2) return false;
    value = static_cast<uint16_t>((bytes_[offset_] << 8) | bytes_[offset_ + 1]);
    offset_ += 2;
    return true;
  }
  bool Byte(uint8_t& value) {
    if (left() < 1) return false;
    value = bytes_[offset_++];
    return true;
  }
  bool Address(Mac& mac) {
    if (left() < mac.size()) return false;
    std::copy_n(bytes_ + offset_, mac.size(), mac.begin());
    offset_ += mac.size();
    return true;
  }
  void Skip(size_t count) { offset_ += std::min(count, left()); }
  // Whether the two bytes `skip` ahead could begin a node TLV: its type and
  // a length that type may have.
  bool NodeTlvAhead(size_t skip) const;

 private:
  const uint8_t* bytes_;
  size_t end_;
  size_t offset_ = 0;
};

DecodeResult Fail(DecodeResult& result, DecodeStatus status, unsigned found = 0, unsigned expected = 0) {
  result.status = status;
  result.found = found;
  result.expected = expected;
  return result;
}

// The place of a TLV in the order node, RedBox, VDAN, end; 0 for a type
// that has none.
int TlvRank(uint8_t type) {
  switch (type) {
    case wire::kTlvPrpDuplicateDiscard:
    case wire::kTlvPrpDuplicateAccept:
    case wire::kTlvObsolete:
    case wire::kTlvHsrNode:
      return 1;
    case wire::kTlvRedBoxMac:
      return 2;
    case wire::kTlvVdanMac:
      return 3;
    case wire::kTlvEnd:
      return 4;
    default:
      return 0;
  }
}

bool LengthFits(uint8_t type, uint8_t length) {
  switch (TlvRank(type)) {
    case 1:
      return length == wire::kTlvOneMacLength || length == wire::kTlvTwoMacLength;
    case 2:
    case 3:
      return length == wire::kTlvOneMacLength;
    default:
      return length == 0;
  }
}

bool Reader::NodeTlvAhead(size_t skip) const {
  if (left() < skip + 2) return false;
  const uint8_t type = bytes_[offset_ + skip];
  return TlvRank(type) == 1 && LengthFits(type, bytes_[offset_ + skip + 1]);
}

// The TLVs from the reader's place to its end.
DecodeResult ReadTlvs(Reader& in, DecodeResult& result) {
  DecodedFrame& f = result.frame;
  int lastRank = 0;
  for (;;) {
    uint8_t type = 0, length = 0;
    if (!in.Byte(type) || !in.Byte(length)) {
      // PRP-0 senders may end after their RedBox or VDAN TLV, padding or not.
      if (f.supVersion == 0 && lastRank >= 2) break;
      return Fail(result, lastRank == 0 ? DecodeStatus::TooShort : DecodeStatus::NoEnd);
    }
    const int rank = TlvRank(type);
    if (rank == 0) return Fail(result, DecodeStatus::UnknownTlv, type);
    if (!LengthFits(type, length)) return Fail(result, DecodeStatus::TlvLength, type, length);
    if (rank <= lastRank || (lastRank == 0 && rank != 1)) return Fail(result, DecodeStatus::TlvOrder, type);
    if (in.left() < length) return Fail(result, DecodeStatus::TooShort, type, length);
    if (f.tlvCount < f.tlvTypes.size()) {
      f.tlvTypes[f.tlvCount] = type;
      f.tlvLengths[f.tlvCount] = length;
      ++f.tlvCount;
    }
    lastRank = rank;
    if (rank == 1) {
      f.nodeTlv = type;
      f.nodeTlvLength = length;
      in.Address(f.macA);
      if (length == wire::kTlvTwoMacLength) f.hasMacB = in.Address(f.macB);
    } else if (rank == 2) {
      f.hasRedBox = in.Address(f.redBox);
      // A PRP-0 frame's TLVs may end here, with padding after them.
      if (f.supVersion == 0) break;
    } else if (rank == 3) {
      f.hasVdan = in.Address(f.vdan);
      if (f.supVersion == 0) break;
    } else {
      break;  // TLV 0: the end; padding follows
    }
  }
  result.status = DecodeStatus::Ok;
  return result;
}

void Flag(DecodedFrame& f, size_t found, size_t expected) {
  f.sizeWrong = true;
  f.sizeFound = static_cast<uint16_t>(found);
  f.sizeExpected = static_cast<uint16_t>(expected);
}

// How a frame's MAC header ends: before a supervision frame's payload, in
// some other frame, or short of its EtherType.
enum class Header : uint8_t { Supervision, Other, TooShort };

// The MAC header: the addresses, any VLAN tags and an HSR tag, up to the
// EtherType.
Header ReadMacHeader(Reader& header, DecodedFrame& f) {
  if (!header.Address(f.destination) ||
      !std::equal(f.destination.begin(), f.destination.begin() + wire::kSupervisionPrefixLength,
                  wire::kSupervisionDestination.begin())) {
    return Header::Other;  // not to the supervision address
  }
  if (!header.Address(f.source)) return Header::TooShort;

  uint16_t type = 0;
  if (!header.Word(type)) return Header::TooShort;
  while ((type == wire::kVlanEtherType || type == wire::kServiceVlanEtherType) && f.vlanCount < f.vlanIds.size()) {
    uint16_t tci = 0;
    if (!header.Word(tci) || !header.Word(type)) return Header::TooShort;
    f.vlanIds[f.vlanCount++] = tci & 0x0FFF;
  }
  if (type == wire::kHsrEtherType) {
    uint16_t pathAndSize = 0;
    if (!header.Word(pathAndSize) || !header.Word(f.hsrSequence) || !header.Word(type)) {
      // Only an HSR tag that carries a supervision frame is ours.
      return Header::Other;
    }
    if (type != wire::kSupervisionEtherType) return Header::Other;
    f.hsrTagged = true;
    f.hsrPath = static_cast<uint8_t>(pathAndSize >> 12);
    f.hsrSize = pathAndSize & 0x0FFF;
  }
  return type == wire::kSupervisionEtherType ? Header::Supervision : Header::Other;
}

// Where the payload ends: before the PRP trailer of a frame that has one
// (its size checked), else at the frame's end.
size_t ReadTrailer(const uint8_t* bytes, size_t length, size_t headerEnd, size_t macHeader, DecodedFrame& f) {
  if (f.hsrTagged || f.cut || length < headerEnd + wire::kTrailerLength) return length;
  const uint8_t* t = bytes + length - wire::kTrailerLength;
  const uint16_t suffix = static_cast<uint16_t>((t[4] << 8) | t[5]);
  const uint8_t lan = static_cast<uint8_t>(t[2] >> 4);
  if (suffix != wire::kTrailerSuffix || (lan != wire::kLanA && lan != wire::kLanB)) return length;
  f.hasTrailer = true;
  f.trailerSequence = static_cast<uint16_t>((t[0] << 8) | t[1]);
  f.trailerLan = lan;
  f.trailerSize = static_cast<uint16_t>(((t[2] << 8) | t[3]) & wire::kLsduSizeMask);
  const size_t lsdu = length - macHeader;  // payload and trailer, after the MAC header
  if (f.trailerSize != lsdu) Flag(f, f.trailerSize, lsdu);
  return length - wire::kTrailerLength;
}

// The payload: path and version, the SupSequenceNumber where there is
// one, the TLVs.
DecodeResult ReadPayload(Reader& body, DecodeResult& result) {
  DecodedFrame& f = result.frame;
  uint16_t pathAndVersion = 0;
  if (!body.Word(pathAndVersion)) return Fail(result, DecodeStatus::TooShort);
  f.supPath = static_cast<uint8_t>(pathAndVersion >> wire::kSupPathShift);
  f.supVersion = pathAndVersion & wire::kSupVersionMask;
  if (f.supVersion >= 1) {
    if (!body.Word(f.supSequence)) return Fail(result, DecodeStatus::TooShort);
    f.hasSequence = true;
    return ReadTlvs(body, result);
  }
  // Version 0 comes both ways: with a SupSequenceNumber (the Linux kernel
  // sends one) and without. The number is there when a node TLV follows
  // it; should that reading fail where the frame also reads soundly
  // without a number, there was none.
  if (body.NodeTlvAhead(2)) {
    DecodeResult numbered = result;
    Reader afterNumber = body;
    afterNumber.Word(numbered.frame.supSequence);
    numbered.frame.hasSequence = true;
    ReadTlvs(afterNumber, numbered);
    if (numbered.status == DecodeStatus::Ok || !body.NodeTlvAhead(0)) return numbered;
    DecodeResult plain = result;
    ReadTlvs(body, plain);
    return plain.status == DecodeStatus::Ok ? plain : numbered;
  }
  return ReadTlvs(body, result);
}

DecodeResult DecodeWhole(const uint8_t* bytes, size_t length, size_t wireLength) {
  DecodeResult result;
  DecodedFrame& f = result.frame;
  f.length = length;
  Reader header(bytes, length);
  switch (ReadMacHeader(header, f)) {
    case Header::Supervision:
      break;
    case Header::Other:
      return result;
    case Header::TooShort:
      return Fail(result, DecodeStatus::TooShort);
  }
  // From here on the frame claims to be a supervision frame.
  const size_t macHeader = wire::kEthernetHeaderLength + wire::kVlanTagLength * f.vlanCount;
  f.cut = length < wireLength;

  // The HSR tag's size counts from its path field to the end, as the PRP
  // trailer's counts from after the MAC header: both are checked alike.
  if (f.hsrTagged && !f.cut && f.hsrSize != length - macHeader) {
    Flag(f, f.hsrSize, length - macHeader);
  }
  const size_t end = ReadTrailer(bytes, length, header.offset(), macHeader, f);
  Reader body(bytes + header.offset(), end - header.offset());
  return ReadPayload(body, result);
}

}  // namespace

DecodeResult DecodeFrame(const uint8_t* bytes, size_t length, size_t wireLength) {
  DecodeResult result = DecodeWhole(bytes, length, wireLength);
  if (result.frame.cut && result.status != DecodeStatus::NotSupervision) {
    // Cut by the snap length: sound when its node TLV is whole, whatever
    // fault the cut made after it; else it is truncated, not malformed by
    // its sender. A fault the cut cannot have made stays the sender's.
    const bool cutMade = result.status == DecodeStatus::Ok || result.status == DecodeStatus::TooShort ||
                         result.status == DecodeStatus::NoEnd;
    if (cutMade) {
      const bool nodeWhole = result.frame.nodeTlv != 0;
      result.status = nodeWhole ? DecodeStatus::Ok : DecodeStatus::Truncated;
      result.found = nodeWhole ? 0 : static_cast<unsigned>(length);
      result.expected = 0;
    }
  }
  return result;
}

std::string_view DecodeStatusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return "ok";
    case DecodeStatus::NotSupervision:
      return "not-supervision";
    case DecodeStatus::Truncated:
      return "truncated";
    case DecodeStatus::TooShort:
      return "too-short";
    case DecodeStatus::TrailerSize:
      return "trailer-size";
    case DecodeStatus::UnknownTlv:
      return "unknown-tlv";
    case DecodeStatus::TlvLength:
      return "tlv-length";
    case DecodeStatus::TlvOrder:
      return "tlv-order";
    case DecodeStatus::NoEnd:
      return "no-end";
  }
  return "?";
}

}  // namespace beaconwatch
