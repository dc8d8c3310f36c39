// SPDX-License-Identifier: Apache-2.0
// Every kind of supervision frame, read by BeaconWatch and by Wireshark's
// dissectors (tshark), must give the same fields wherever both read the
// frame; the frames BeaconWatch calls malformed must be the broken ones.
// The one difference: tshark reads version 0 without a SupSequenceNumber,
// so the kernel's version-0 frames, which carry one, read differently
// there (see ExpectSameFields).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <sstream>

#include "sender/supervision_frame.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark_fields.h"

namespace {

using nlohmann::json;
using testing_support::Bytes;
using testing_support::EndTlv;
using testing_support::FrameShape;
using testing_support::Mac;
using testing_support::MacTlv;
using testing_support::PrpTrailer;
using testing_support::Tlv;
using testing_support::TwoMacTlv;

// Locally administered addresses: kA sends nearly every frame, kB is the second MAC of the two-MAC
// and RedBox cases, and kRedBox is the RedBox named in the RedBox and VDAN cases.
const Mac kA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Mac kB = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const Mac kRedBox = {0x02, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};

// One frame of the capture and the verdict BeaconWatch must reach on it; a case without a
// malformed reason must produce no malformed event.
struct Case {
  const char* name;
  Bytes bytes;
  const char* malformed = nullptr;  // the reason BeaconWatch must give, or nothing
  bool flagged = false;             // read, but its LSDU size is flagged
};

// Only source and sequence are set here; every other FrameShape field keeps its default until a
// case overrides it.
FrameShape Shape(uint16_t sequence, std::vector<Tlv> tlvs) {
  FrameShape shape;
  shape.source = kA;
  shape.sequence = sequence;
  shape.tlvs = std::move(tlvs);
  return shape;
}

// Order matters: case i becomes frame i + 1 of the capture, stamped 1'800'000'000 + i seconds, and
// the test matches both readers' output back to cases by those two keys.
std::vector<Case> EveryKind() {
  std::vector<Case> cases;
  const auto add = [&](const char* name, const FrameShape& shape, const char* malformed = nullptr) {
    cases.push_back({name, BuildFrame(shape), malformed});
  };
  // n is an int32_t, so values past the 16-bit sequence range reach the builder too; whatever it
  // encodes, both readers must agree on it.
  for (const auto variant : {sender::FrameVariant::PRP, sender::FrameVariant::HSR}) {
    for (int32_t n : {1, 65535, 70000}) {
      const auto frame = sender::BuildSupervisionFrame(variant, kA, n);
      cases.push_back({"BeaconCast", Bytes(frame.begin(), frame.end())});
    }
  }
  cases.push_back({"kernel PRP, LAN A", testing_support::KernelPrpFrame(kA, 12, 0xA, 3000)});
  cases.push_back({"kernel PRP, LAN B", testing_support::KernelPrpFrame(kA, 12, 0xB, 3000)});
  // s is reused from here on. add serialises it at once, so later edits build on what earlier
  // cases set; for example, the lane B frame still carries hsrSequence 17.
  FrameShape s = Shape(9, {MacTlv(23, kA), EndTlv()});
  s.hsrPath = 0;
  s.hsrSequence = 17;
  add("HSR tag, lane A", s);
  s.hsrPath = 0xB;
  s.destinationLast = 0x7F;
  add("HSR tag, network 5, lane B", s);
  s = Shape(10, {MacTlv(20, kA), EndTlv()});
  s.vlans = {42};
  add("VLAN", s);
  s.trailer = PrpTrailer{77, 0xB, std::nullopt};
  add("VLAN with trailer", s);
  s = Shape(11, {MacTlv(20, kA), EndTlv()});
  s.vlans = {100, 4095};
  add("two VLAN tags", s);
  add("RedBox", Shape(12, {MacTlv(23, kB), MacTlv(30, kRedBox), EndTlv()}));
  add("VDAN", Shape(13, {MacTlv(20, kRedBox), MacTlv(31, kB), EndTlv()}));
  add("PRP duplicate accept, two MACs", Shape(14, {TwoMacTlv(21, kA, kB), EndTlv()}));
  add("obsolete TLV 22", Shape(15, {MacTlv(22, kA), EndTlv()}));
  s = Shape(0, {TwoMacTlv(20, kA, kB), EndTlv()});
  s.supVersion = 0;
  add("version 0", s);
  // The frame stays at version 0 but gets TLVs with no end TLV.
  s.tlvs = {TwoMacTlv(20, kA, kB), MacTlv(30, kRedBox)};
  add("version 0 RedBox", s);
  cases.push_back({"kernel HSR version 0, announce, number read in step by tshark",
                   testing_support::KernelHsrV0Frame(kA, 0xFC00, 22, 0)});
  cases.push_back({"kernel HSR version 0, life check, lane B",
                   testing_support::KernelHsrV0Frame(kA, 0xFC0A, 23, 1)});
  cases.push_back({"kernel HSR version 0, number 0", testing_support::KernelHsrV0Frame(kA, 0, 23, 0)});
  s = Shape(16, {MacTlv(20, kA), EndTlv()});
  s.supPath = 3;
  s.padTo = 300;
  s.trailer = PrpTrailer{5, 0xA, std::nullopt};
  add("long, path 3, trailer", s);

  // A wrong LSDU size: both read the frame; BeaconWatch flags it.
  s = Shape(20, {MacTlv(20, kA), EndTlv()});
  // The third PrpTrailer field overrides the LSDU size written into the trailer. 30 does not match
  // this frame, so the frame must be read and flagged, not rejected.
  s.trailer = PrpTrailer{5, 0xA, 30};
  cases.push_back({"trailer size wrong", BuildFrame(s), nullptr, true});
  s.vlans = {7};
  s.trailer = PrpTrailer{5, 0xB, 52};  // the VLAN tag counted: 48 is right
  cases.push_back({"trailer size counts the VLAN tag", BuildFrame(s), nullptr, true});
  s = Shape(26, {MacTlv(23, kA), EndTlv()});
  s.hsrPath = 1;
  Bytes hsrSize = BuildFrame(s);
  // Byte 15 is the low byte of the HSR tag's path-and-size word, which follows the 12 address
  // bytes and the tag's EtherType; 30 replaces the size of 46.
  hsrSize[15] = 30;  // 46 is right
  cases.push_back({"HSR tag size wrong", hsrSize, nullptr, true});
  add("unknown TLV", Shape(21, {MacTlv(20, kA), MacTlv(44, kA), EndTlv()}), "unknown-tlv");
  add("node TLV length 8", Shape(22, {Tlv{20, Bytes(8, 0xAB), std::nullopt}, EndTlv()}), "tlv-length");
  add("RedBox TLV first", Shape(23, {MacTlv(30, kA), EndTlv()}), "tlv-order");
  s = Shape(24, {MacTlv(20, kA)});
  // Without padding the frame ends right after the node TLV, so there is no end TLV to find.
  s.padTo = 0;
  add("no end", s, "no-end");
  s = Shape(25, {});
  s.padTo = 0;
  add("header only", s, "too-short");
  // Rewriting the EtherType bytes turns a kernel frame into IPv4. tshark must not read it as
  // supervision, so BeaconWatch must not decode it, and the final count leaves it out.
  Bytes other = testing_support::KernelPrpFrame(kA, 1, 0xA, 1);
  other[12] = 0x08;  // IPv4 to the supervision address: not ours to judge
  other[13] = 0x00;
  cases.push_back({"IPv4", other});
  return cases;
}

TEST(TsharkAgreement, EveryKindOfFrameReadsAsWiresharkReadsIt) {
  if (auto why = testing_support::TsharkUnavailable()) GTEST_SKIP() << *why;
  const auto cases = EveryKind();
  std::vector<testing_support::TimedFrame> frames;
  // Whole seconds far apart are exact as doubles, so malformed events, which carry a time rather
  // than a frame number, can be found by exact equality.
  for (size_t i = 0; i < cases.size(); ++i) frames.push_back({1'800'000'000.0 + static_cast<double>(i), cases[i].bytes});
  testing_support::TempDir dir;
  testing_support::WritePcap(dir / "every.pcap", frames);

  auto ws = testing_support::TsharkFields(dir / "every.pcap", dir.path());
  ASSERT_EQ(ws.size(), cases.size());

  const auto ours = testing_support::RunProcess(
      {testing_support::BinaryPath("BeaconWatch"), "--read", dir / "every.pcap", "--json", "--frames"});
  ASSERT_EQ(ours.exitStatus, 0) << ours.err;
  std::map<int, json> decoded;
  std::map<double, json> malformed;
  std::istringstream lines(ours.out);
  for (std::string line; std::getline(lines, line);) {
    const json object = json::parse(line);
    if (object["event"] == "frame") decoded[object["frame"].get<int>()] = object;
    if (object["event"] == "malformed") malformed[object["time"].get<double>()] = object;
  }

  size_t compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(i + 1));
    const auto& w = ws[static_cast<int>(i + 1)];
    const bool wiresharkRead = testing_support::TsharkReadSupervision(w);
    const auto mine = decoded.find(static_cast<int>(i + 1));
    const auto broken = malformed.find(1'800'000'000.0 + static_cast<double>(i));
    // A malformed case needs no decode, a malformed event with exactly the expected reason, and
    // tshark still seeing a supervision frame.
    if (c.malformed != nullptr) {
      EXPECT_EQ(mine, decoded.end());
      ASSERT_NE(broken, malformed.end());
      EXPECT_EQ(broken->second["reason"], c.malformed);
      EXPECT_TRUE(wiresharkRead);  // it does claim to be one
      continue;
    }
    // A sound frame must never be called malformed. Where tshark does not read it, BeaconWatch
    // must not decode it either.
    EXPECT_EQ(broken, malformed.end());
    if (!wiresharkRead) {
      EXPECT_EQ(mine, decoded.end()) << "ours alone read it";
      continue;
    }
    ASSERT_NE(mine, decoded.end()) << "Wireshark alone read it";
    ++compared;
    // size_wrong must appear on exactly the three cases built with flagged set.
    EXPECT_EQ(mine->second.contains("size_wrong"), c.flagged);
    testing_support::ExpectSameFields(mine->second, w);
  }
  // Every sound supervision frame above was read by both.
  EXPECT_EQ(compared, static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const Case& c) {
              // IPv4 is the one sound case tshark does not read, so every other non-malformed case
              // must have reached the field comparison.
              return c.malformed == nullptr && std::string(c.name) != "IPv4";
            })));
}

}  // namespace
