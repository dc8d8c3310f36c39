// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/frame_decoder.h"

#include <gtest/gtest.h>

#include <optional>

#include "sender/supervision_frame.h"
#include "tests/support/supervision_frames.h"
#include "wire/supervision.h"

namespace {

using beaconwatch::DecodeFrame;
using beaconwatch::DecodeStatus;
using testing_support::Bytes;
using testing_support::EndTlv;
using testing_support::FrameShape;
using testing_support::MacTlv;
using testing_support::PrpTrailer;
using testing_support::Tlv;
using testing_support::TwoMacTlv;

const testing_support::Mac kNode = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const testing_support::Mac kOther = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
const testing_support::Mac kRedBox = {0x02, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};

// Passes the buffer's size as both the captured and the wire length, so each frame decodes as if
// captured whole; only AFrameCapturedShortIsReadAsFarAsItGoes calls DecodeFrame with a shorter
// capture.
beaconwatch::DecodeResult Decode(const Bytes& bytes) { return DecodeFrame(bytes.data(), bytes.size(), bytes.size()); }

// Every built frame has source kNode and sequence 77, so ReadsEveryLayout can expect supSequence
// 77 wherever a version 1 frame carries its number. The tests then change only the fields each
// case is about.
FrameShape Shape(std::vector<Tlv> tlvs) {
  FrameShape shape;
  shape.source = kNode;
  shape.sequence = 77;
  shape.tlvs = std::move(tlvs);
  return shape;
}

// Frames from the sender's own builder must decode with nothing flagged. Sequence 65535 checks
// that the top of the 16-bit range reads back whole, and nodeTlv must equal the variant's numeric
// value.
TEST(FrameDecoder, ReadsBeaconCastsOwnFramesOfBothVariants) {
  for (const auto variant : {sender::FrameVariant::PRP, sender::FrameVariant::HSR}) {
    const auto frame = sender::BuildSupervisionFrame(variant, kNode, 65535);
    const auto r = DecodeFrame(frame.data(), frame.size(), frame.size());
    ASSERT_EQ(r.status, DecodeStatus::Ok);
    EXPECT_EQ(r.frame.source, kNode);
    EXPECT_EQ(r.frame.supVersion, 1);
    EXPECT_EQ(r.frame.supPath, 0);
    ASSERT_TRUE(r.frame.hasSequence);
    EXPECT_EQ(r.frame.supSequence, 65535);
    EXPECT_EQ(r.frame.nodeTlv, static_cast<uint8_t>(variant));
    EXPECT_EQ(r.frame.macA, kNode);
    EXPECT_FALSE(r.frame.hasMacB);
    ASSERT_TRUE(r.frame.hasRedBox);
    EXPECT_EQ(r.frame.redBox, kNode);
    EXPECT_FALSE(r.frame.hasTrailer);
    EXPECT_EQ(r.frame.tlvCount, 3);
  }
}

// Every layout that is everyday input, each with what must be read from it.
TEST(FrameDecoder, ReadsEveryLayout) {
  // A trailer size of std::nullopt lets BuildFrame write the size that checks out; the unflagged
  // cases in ASizeCheckThatFailsFlagsTheFrameAndReadsIt show this.
  FrameShape kernelPrp = Shape({MacTlv(20, kNode), EndTlv()});
  kernelPrp.trailer = PrpTrailer{900, 0xB, std::nullopt};
  FrameShape vlan = Shape({TwoMacTlv(21, kNode, kOther), EndTlv()});
  vlan.vlans = {5};
  vlan.trailer = PrpTrailer{3, 0xA, std::nullopt};
  FrameShape twoVlans = Shape({MacTlv(20, kNode), EndTlv()});
  twoVlans.vlans = {100, 200};
  FrameShape hsr = Shape({MacTlv(23, kNode), EndTlv()});
  hsr.hsrPath = 0x3;  // network 1, lane B
  hsr.hsrSequence = 4242;
  hsr.destinationLast = 0x2A;
  FrameShape redBox = Shape({MacTlv(23, kOther), MacTlv(30, kRedBox), EndTlv()});
  FrameShape vdan = Shape({MacTlv(20, kRedBox), MacTlv(31, kOther), EndTlv()});
  // Unlike noEnd in NamesWhyAFrameIsMalformed, this version 0 frame has no end TLV yet must decode
  // Ok with both its MACs and its RedBox read.
  FrameShape version0 = Shape({TwoMacTlv(20, kNode, kOther), MacTlv(30, kRedBox)});
  version0.supVersion = 0;
  version0.padTo = 0;  // ends right after its RedBox TLV
  FrameShape version0End = Shape({TwoMacTlv(20, kNode, kOther), EndTlv()});
  version0End.supVersion = 0;
  // Padding to 200 bytes puts the trailer far from the TLVs, and path 15 checks that the decoder
  // reads supPath rather than assuming 0.
  FrameShape long1 = Shape({MacTlv(20, kNode), EndTlv()});
  long1.padTo = 200;
  long1.trailer = PrpTrailer{1, 0xA, std::nullopt};
  long1.supPath = 0xF;

  // For each layout, these are the fields the decoded frame must show: how many VLAN tags, whether
  // an HSR tag and a PRP trailer were found, and which optional MACs are present.
  const struct {
    const char* name;
    FrameShape shape;
    uint8_t vlanCount;
    bool hsrTagged;
    bool hasTrailer;
    uint8_t nodeTlv;
    testing_support::Mac macA;
    bool hasMacB;
    bool hasRedBox;
    bool hasVdan;
  } cases[] = {
      {"kernel PRP with trailer", kernelPrp, 0, false, true, 20, kNode, false, false, false},
      {"VLAN tag, two MACs, trailer", vlan, 1, false, true, 21, kNode, true, false, false},
      {"two VLAN tags", twoVlans, 2, false, false, 20, kNode, false, false, false},
      {"HSR tag", hsr, 0, true, false, 23, kNode, false, false, false},
      {"RedBox", redBox, 0, false, false, 23, kOther, false, true, false},
      {"VDAN", vdan, 0, false, false, 20, kRedBox, false, false, true},
      {"version 0 ending after its RedBox TLV", version0, 0, false, false, 20, kNode, true, true, false},
      {"version 0 with an end TLV", version0End, 0, false, false, 20, kNode, true, false, false},
      {"long frame with trailer, path 15", long1, 0, false, true, 20, kNode, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = BuildFrame(c.shape);
    const auto r = Decode(bytes);
    ASSERT_EQ(r.status, DecodeStatus::Ok) << beaconwatch::DecodeStatusName(r.status);
    const auto& f = r.frame;
    // destinationLast keeps FrameShape's default except in the HSR case (0x2A), so this checks
    // that the last destination byte is copied through.
    EXPECT_EQ(f.destination[5], c.shape.destinationLast);
    EXPECT_EQ(f.vlanCount, c.vlanCount);
    for (size_t i = 0; i < c.shape.vlans.size(); ++i) EXPECT_EQ(f.vlanIds[i], c.shape.vlans[i]);
    EXPECT_EQ(f.hsrTagged, c.hsrTagged);
    if (c.hsrTagged) {
      EXPECT_EQ(f.hsrPath, *c.shape.hsrPath);
      EXPECT_EQ(f.hsrSequence, c.shape.hsrSequence);
      // hsrSize must equal the frame less its 14-byte MAC header (destination, source, EtherType),
      // the same count the wrong-size HSR case below relies on.
      EXPECT_EQ(f.hsrSize, bytes.size() - 14);
    }
    EXPECT_EQ(f.supPath, c.shape.supPath);
    EXPECT_EQ(f.supVersion, c.shape.supVersion);
    // No shape in this table sets numberedVersion0, so a sequence is expected exactly when the
    // version is 1 or more.
    EXPECT_EQ(f.hasSequence, c.shape.supVersion >= 1);
    if (f.hasSequence) {
      EXPECT_EQ(f.supSequence, 77);
    }
    EXPECT_EQ(f.nodeTlv, c.nodeTlv);
    EXPECT_EQ(f.macA, c.macA);
    EXPECT_EQ(f.hasMacB, c.hasMacB);
    if (c.hasMacB) {
      EXPECT_EQ(f.macB, kOther);
    }
    EXPECT_EQ(f.hasRedBox, c.hasRedBox);
    if (c.hasRedBox) {
      EXPECT_EQ(f.redBox, kRedBox);
    }
    EXPECT_EQ(f.hasVdan, c.hasVdan);
    if (c.hasVdan) {
      EXPECT_EQ(f.vdan, kOther);
    }
    EXPECT_EQ(f.hasTrailer, c.hasTrailer);
    if (c.hasTrailer) {
      EXPECT_EQ(f.trailerSequence, c.shape.trailer->sequence);
      EXPECT_EQ(f.trailerLan, c.shape.trailer->lan);
      // trailerSize must equal the frame less the 14-byte header and 4 bytes for each VLAN tag.
      EXPECT_EQ(f.trailerSize, bytes.size() - 14 - 4 * c.vlanCount);
    }
  }
}

// Version 0 comes both ways: with a SupSequenceNumber (the Linux kernel's
// HSR frames) and without. The number is read where a node TLV follows it.
TEST(FrameDecoder, ReadsVersion0WithItsNumberWhereANodeTlvFollowsIt) {
  // Builds a version 0 frame with or without a SupSequenceNumber; the sequence value matters only
  // when a number is present.
  const auto version0 = [](std::vector<Tlv> tlvs, std::optional<uint16_t> number) {
    FrameShape shape = Shape(std::move(tlvs));
    shape.supVersion = 0;
    shape.numberedVersion0 = number.has_value();
    shape.sequence = number.value_or(0);
    return BuildFrame(shape);
  };
  // A MAC whose first bytes read as a node TLV's type and length.
  const testing_support::Mac tlvLike = {0x14, 0x06, 0x02, 0x0B, 0x0B, 0x0B};
  // The same layout as version0 in ReadsEveryLayout, here to check that no number is found in a
  // frame that ends after its RedBox TLV.
  FrameShape prp0 = Shape({TwoMacTlv(20, kNode, kOther), MacTlv(30, kRedBox)});
  prp0.supVersion = 0;
  prp0.padTo = 0;

  // found is the TLV type the decoder stopped at; it is 0 where the frame reads Ok.
  const struct {
    const char* name;
    Bytes bytes;
    DecodeStatus status;
    std::optional<uint16_t> number;
    uint8_t nodeTlv;
    testing_support::Mac macA;
    unsigned found;
  } cases[] = {
      {"kernel announce", testing_support::KernelHsrV0Frame(kNode, 0xFC00, 22, 0), DecodeStatus::Ok, 0xFC00, 22, kNode, 0},
      {"kernel life check, lane B, number 0", testing_support::KernelHsrV0Frame(kNode, 0, 23, 1), DecodeStatus::Ok, 0,
       23, kNode, 0},
      // Both readings are sound; the node TLV after the number decides.
      {"a number that reads as a node TLV", testing_support::KernelHsrV0Frame(kNode, 0x170C, 23, 0), DecodeStatus::Ok,
       0x170C, 23, kNode, 0},
      {"no number", version0({TwoMacTlv(21, kNode, kOther), EndTlv()}, std::nullopt), DecodeStatus::Ok, std::nullopt, 21,
       kNode, 0},
      {"no number, one MAC", version0({MacTlv(23, kNode), EndTlv()}, std::nullopt), DecodeStatus::Ok, std::nullopt, 23,
       kNode, 0},
      {"no number, MAC A beginning like a node TLV", version0({TwoMacTlv(20, tlvLike, kOther), EndTlv()}, std::nullopt),
       DecodeStatus::Ok, std::nullopt, 20, tlvLike, 0},
      {"no number, ending after its RedBox TLV", BuildFrame(prp0), DecodeStatus::Ok, std::nullopt, 20, kNode, 0},
      {"number, then an unknown TLV", version0({MacTlv(23, kNode), MacTlv(44, kNode), EndTlv()}, 0x1234),
       DecodeStatus::UnknownTlv, 0x1234, 23, kNode, 44},
      {"neither reading", version0({MacTlv(44, kNode), EndTlv()}, std::nullopt), DecodeStatus::UnknownTlv, std::nullopt, 0,
       {}, 44},
  };
  // supVersion must stay 0 even on UnknownTlv. In "number, then an unknown TLV" the number and
  // node TLV must still be read before the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Decode(c.bytes);
    ASSERT_EQ(r.status, c.status) << beaconwatch::DecodeStatusName(r.status);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.frame.supVersion, 0);
    EXPECT_EQ(r.frame.hasSequence, c.number.has_value());
    if (c.number) {
      EXPECT_EQ(r.frame.supSequence, *c.number);
    }
    EXPECT_EQ(r.frame.nodeTlv, c.nodeTlv);
    EXPECT_EQ(r.frame.macA, c.macA);
  }
}

// Frames that claim to be supervision frames but are not sound ones: each
// is malformed for its own reason, and what it says is kept.
TEST(FrameDecoder, NamesWhyAFrameIsMalformed) {
  // padTo 0 stops BuildFrame from padding, so each frame ends right after its last TLV and no
  // padding can be read as one.
  FrameShape noEnd = Shape({MacTlv(20, kNode)});
  noEnd.padTo = 0;
  FrameShape onlyHeader = Shape({});
  onlyHeader.padTo = 0;
  // The third field overrides the declared length: this TLV claims 6 bytes but carries 3, so the
  // frame runs out inside it. By contrast, "node TLV of length 7" takes its length from its data.
  FrameShape cutTlv = Shape({Tlv{20, {1, 2, 3}, 6}});
  cutTlv.padTo = 0;
  FrameShape noEndWithTrailer = Shape({MacTlv(20, kNode)});
  noEndWithTrailer.padTo = 0;
  // The trailer must not be read as TLVs that could end the list; the frame still lacks an end
  // TLV.
  noEndWithTrailer.trailer = PrpTrailer{1, 0xB, std::nullopt};

  // For TlvLength and TooShort, found is the TLV's type and expected its length; for UnknownTlv
  // and TlvOrder, only found, the offending type, is set.
  const struct {
    const char* name;
    FrameShape shape;
    DecodeStatus status;
    unsigned found;
    unsigned expected;
  } cases[] = {
      {"unknown TLV", Shape({MacTlv(20, kNode), MacTlv(40, kNode), EndTlv()}), DecodeStatus::UnknownTlv, 40, 0},
      {"unknown first TLV", Shape({MacTlv(7, kNode), EndTlv()}), DecodeStatus::UnknownTlv, 7, 0},
      {"node TLV of length 7", Shape({Tlv{20, Bytes(7, 1), std::nullopt}, EndTlv()}), DecodeStatus::TlvLength, 20, 7},
      {"RedBox TLV of length 12", Shape({MacTlv(20, kNode), TwoMacTlv(30, kNode, kNode), EndTlv()}),
       DecodeStatus::TlvLength, 30, 12},
      {"end TLV of length 2", Shape({MacTlv(20, kNode), Tlv{0, {0, 0}, std::nullopt}}), DecodeStatus::TlvLength, 0, 2},
      {"RedBox TLV first", Shape({MacTlv(30, kNode), EndTlv()}), DecodeStatus::TlvOrder, 30, 0},
      {"end TLV first", Shape({EndTlv()}), DecodeStatus::TlvOrder, 0, 0},
      {"two node TLVs", Shape({MacTlv(20, kNode), MacTlv(23, kNode), EndTlv()}), DecodeStatus::TlvOrder, 23, 0},
      {"VDAN before RedBox", Shape({MacTlv(20, kNode), MacTlv(31, kOther), MacTlv(30, kNode), EndTlv()}),
       DecodeStatus::TlvOrder, 30, 0},
      {"no end TLV", noEnd, DecodeStatus::NoEnd, 0, 0},
      {"no end TLV before the trailer", noEndWithTrailer, DecodeStatus::NoEnd, 0, 0},
      {"no TLV at all", onlyHeader, DecodeStatus::TooShort, 0, 0},
      {"TLV cut short", cutTlv, DecodeStatus::TooShort, 20, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Decode(BuildFrame(c.shape));
    EXPECT_EQ(r.status, c.status) << beaconwatch::DecodeStatusName(r.status);
    EXPECT_TRUE(beaconwatch::IsMalformed(r.status));
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.expected, c.expected);
    EXPECT_EQ(r.frame.source, kNode);  // counted against its source
  }
}

// Cuts every prefix of one sound VLAN-tagged frame. Prefixes of 6 to 11 bytes are only required
// not to read Ok, since the destination is whole but the source and EtherType are not.
TEST(FrameDecoder, EveryCutOfASoundFrameIsMalformedOrIgnoredNeverRead) {
  FrameShape shape = Shape({MacTlv(20, kNode), MacTlv(30, kNode), EndTlv()});
  shape.vlans = {7};
  shape.padTo = 0;
  const Bytes whole = BuildFrame(shape);
  for (size_t length = 0; length < whole.size(); ++length) {
    // The cast to long matches the iterator's signed difference type.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
    const auto status = Decode(cut).status;
    EXPECT_NE(status, DecodeStatus::Ok) << length;
    // Before the destination is whole, nothing claims anything.
    if (length < 6) {
      EXPECT_EQ(status, DecodeStatus::NotSupervision) << length;
    } else if (length >= 12) {
      EXPECT_TRUE(beaconwatch::IsMalformed(status)) << length;
    }
  }
}

TEST(FrameDecoder, LeavesOtherFramesAlone) {
  Bytes otherDestination = BuildFrame(Shape({MacTlv(20, kNode), EndTlv()}));
  // Changing a middle byte of the destination moves the frame off the supervision address.
  otherDestination[4] = 0x02;
  Bytes otherType = BuildFrame(Shape({MacTlv(20, kNode), EndTlv()}));
  otherType[13] = 0x00;  // 0x8800
  FrameShape hsrData = Shape({MacTlv(20, kNode), EndTlv()});
  // Path 0 still gives the frame an HSR tag; bytes 18 and 19 are the EtherType that follows the
  // tag.
  hsrData.hsrPath = 0;
  Bytes hsrOther = BuildFrame(hsrData);
  hsrOther[18] = 0x08;  // the HSR tag carries IPv4
  hsrOther[19] = 0x00;
  FrameShape threeVlans = Shape({MacTlv(20, kNode), EndTlv()});
  threeVlans.vlans = {1, 2, 3};
  // Three VLAN tags are more than the decoder reads through, so that frame counts as not a
  // supervision frame at all.
  for (const Bytes& bytes : {otherDestination, otherType, hsrOther, BuildFrame(threeVlans)}) {
    EXPECT_EQ(Decode(bytes).status, DecodeStatus::NotSupervision);
  }
}

// A size that disagrees is the sender's fault, yet the frame reads: it is
// counted for its node and flagged, PRP and HSR alike.
TEST(FrameDecoder, ASizeCheckThatFailsFlagsTheFrameAndReadsIt) {
  FrameShape vlanCounted = Shape({MacTlv(20, kNode), EndTlv()});
  vlanCounted.vlans = {5};
  vlanCounted.trailer = PrpTrailer{1, 0xB, 52};  // 48 after the tagged MAC header, and the tag's 4
  FrameShape smallTrailer = Shape({MacTlv(20, kNode), EndTlv()});
  // 40 is below the 52 that an untagged frame of this length needs.
  smallTrailer.trailer = PrpTrailer{1, 0xA, 40};
  FrameShape rightTrailer = Shape({MacTlv(20, kNode), EndTlv()});
  rightTrailer.vlans = {5};
  rightTrailer.trailer = PrpTrailer{1, 0xA, std::nullopt};
  FrameShape hsr = Shape({MacTlv(23, kNode), EndTlv()});
  hsr.hsrPath = 1;
  Bytes hsrWrong = BuildFrame(hsr);
  hsrWrong[15] = 30;  // the tag's size: the frame gives 60 - 14 = 46
  // found is the size the frame states and expected the one its length gives; both are 0 where
  // nothing is flagged.
  const struct {
    const char* name;
    Bytes bytes;
    bool flagged;
    unsigned found, expected;
  } cases[] = {
      {"a PRP trailer size that counts the VLAN tag", BuildFrame(vlanCounted), true, 52, 48},
      {"a PRP trailer size too small", BuildFrame(smallTrailer), true, 40, 52},
      {"a right PRP trailer size under a VLAN tag", BuildFrame(rightTrailer), false, 0, 0},
      {"a wrong HSR tag size", hsrWrong, true, 30, 46},
      {"a right HSR tag size", BuildFrame(hsr), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Decode(c.bytes);
    ASSERT_EQ(r.status, DecodeStatus::Ok) << beaconwatch::DecodeStatusName(r.status);
    EXPECT_EQ(r.frame.macA, kNode);
    EXPECT_EQ(r.frame.sizeWrong, c.flagged);
    EXPECT_EQ(r.frame.sizeFound, c.found);
    EXPECT_EQ(r.frame.sizeExpected, c.expected);
  }
  // Even a trailer with a flagged size is kept, so the frame's LAN is still known.
  EXPECT_TRUE(Decode(BuildFrame(vlanCounted)).frame.hasTrailer);  // its LAN still known
}

// Cut by the capture's snap length: read where its node TLV is whole, else
// truncated; a fault in what was captured stays the sender's.
TEST(FrameDecoder, AFrameCapturedShortIsReadAsFarAsItGoes) {
  FrameShape prp = Shape({MacTlv(20, kNode), EndTlv()});
  prp.trailer = PrpTrailer{1, 0xA, std::nullopt};
  const Bytes bytes = BuildFrame(prp);
  const Bytes unknownTlv = BuildFrame(Shape({MacTlv(20, kNode), MacTlv(40, kNode), EndTlv()}));
  // At 26 bytes the capture holds the 14-byte header, 4 bytes of supervision path, version and
  // sequence, then the node TLV's 2-byte head and 6-byte MAC; at 24 it ends inside that MAC.
  const struct {
    const char* name;
    const Bytes& bytes;
    size_t captured;
    DecodeStatus status;
  } cases[] = {
      {"cut before the trailer", bytes, 64, DecodeStatus::Ok},
      {"cut right after the node TLV", bytes, 26, DecodeStatus::Ok},
      {"cut inside the node TLV", bytes, 24, DecodeStatus::Truncated},
      {"cut inside the header", bytes, 16, DecodeStatus::Truncated},
      {"an unknown TLV before the cut", unknownTlv, 40, DecodeStatus::UnknownTlv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is how much was captured, the third the frame's length on the wire.
    const auto r = DecodeFrame(c.bytes.data(), c.captured, c.bytes.size());
    EXPECT_EQ(r.status, c.status) << beaconwatch::DecodeStatusName(r.status);
    if (r.status == DecodeStatus::Ok) {
      EXPECT_TRUE(r.frame.cut);
      EXPECT_EQ(r.frame.macA, kNode);
      EXPECT_FALSE(r.frame.hasTrailer);  // whatever lay past the cut is unknown
    }
    if (r.status == DecodeStatus::Truncated) {
      // A truncated read reports how many bytes it had.
      EXPECT_EQ(r.found, c.captured);
    }
  }
}

// Only the LAN identifiers 0xA and 0xB make a trailer, so these last bytes are taken as padding
// and the frame decodes as if it had none.
TEST(FrameDecoder, ATrailerLikeEndWithAnotherLanIsPadding) {
  // Suffix 88FB but LAN identifier 0xC: no trailer, the frame reads whole.
  FrameShape shape = Shape({MacTlv(20, kNode), EndTlv()});
  shape.trailer = PrpTrailer{1, 0xC, std::nullopt};
  const auto r = Decode(BuildFrame(shape));
  ASSERT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_FALSE(r.frame.hasTrailer);
}

}  // namespace
