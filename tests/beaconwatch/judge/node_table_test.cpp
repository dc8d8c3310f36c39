// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/node_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>

#include "tests/beaconwatch/table_frames.h"

#include "tests/beaconwatch/decoded_frames.h"

namespace {

using beaconwatch::DecodedFrame;
using beaconwatch::Event;
using beaconwatch::EventKind;
using beaconwatch::kSecond;
using beaconwatch::Mac;
using beaconwatch::Micros;
using beaconwatch::NodeState;
using beaconwatch::NodeTable;
using beaconwatch::TableSettings;

using table_frames::Frame;
using table_frames::NodeMac;

class NodeTableTest : public testing::Test {
 protected:
  explicit NodeTableTest(TableSettings settings = {}) : table(settings) { eth1 = table.AddInterface("eth1"); }

  void Hear(const DecodedFrame& frame, Micros at) { table.Heard(frame, eth1, at, events); }
  void Tick(Micros at) { table.Tick(at, events); }
  std::vector<EventKind> Kinds() const {
    std::vector<EventKind> kinds;
    for (const Event& e : events) kinds.push_back(e.kind);
    return kinds;
  }
  size_t Count(EventKind kind) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  const beaconwatch::Node& Row(uint8_t n) {
    for (const auto* node : table.Rows()) {
      if (node->mac == NodeMac(n)) return *node;
    }
    throw std::runtime_error("no such node");
  }

  NodeTable table;
  uint8_t eth1 = 0;
  std::vector<Event> events;
};

// The numbering of one sender, 2 s apart (the last frame after a silence
// where one is given), then kReorderWindow frames more that carry on from
// it, so that every number is judged.
TEST_F(NodeTableTest, JudgesTheNumberingOfANode) {
  const struct {
    const char* name;
    std::vector<uint16_t> numbers;
    uint64_t missing, repeats, restarts, renumberings;
    Micros silence = 0;  // before the last frame, besides its 2 s
  } cases[] = {
      {"continuous", {1, 2, 3, 4}, 0, 0, 0, 0},
      {"this project's wrap: 65535 then 1", {65534, 65535, 1, 2}, 0, 0, 0, 0},
      {"the plain wrap: 65535 then 0", {65535, 0, 1}, 0, 0, 0, 0},
      {"a gap", {5, 8, 9}, 2, 0, 0, 0},
      {"a gap across the wrap, 0 not counted", {65533, 2}, 3, 0, 0, 0},
      {"a repeat", {5, 5, 6}, 0, 1, 0, 0},
      {"one frame swapped", {200, 202, 201, 203}, 0, 0, 0, 0},
      {"one frame late by three", {200, 202, 203, 204, 201, 205}, 0, 0, 0, 0},
      {"a sender that starts from 1 again", {40000, 40001, 1, 2}, 0, 0, 1, 0},
      {"a step back of a few", {10, 11, 3}, 0, 0, 1, 0},
      {"a long way forward in 2 s", {10, 11, 12, 30000}, 0, 0, 0, 1},
      {"a reboot that resumes higher", {42174, 42175, 42176, 64511}, 0, 0, 0, 1, 60 * kSecond},
      {"a jump that fits a silence", {10, 11, 40}, 28, 0, 0, 0, 60 * kSecond},
      {"a restart close to the top of the range", {64998, 64999, 65000, 1, 2}, 0, 0, 1, 0},
      {"across the wrap, more missing than the time allows", {65530, 10}, 0, 0, 1, 0},
      {"across the wrap, as many missing as the silence allows", {65000, 65001, 3}, 536, 0, 0, 0, 1080 * kSecond},
      {"across the wrap after a short silence", {65000, 65001, 3}, 0, 0, 1, 0, 100 * kSecond},
      // Restarts that step less far than a wrap would need.
      {"a boot loop", {1, 2, 3, 1, 2, 3, 1, 2, 3}, 0, 0, 2, 0},
      {"a node back at 1 after 30 s at 65534", {65533, 65534, 1}, 0, 0, 1, 0, 28 * kSecond},
      {"a node back low after a silence, short of the time", {1, 2, 3, 5}, 0, 0, 1, 0, 28 * kSecond},
      {"an outage across the wrap, as many missing as the time", {65533, 65534, 3}, 3, 0, 0, 0, 6 * kSecond},
      {"a sender that paused: its next number", {3, 4, 5}, 0, 0, 0, 0, 28 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable fresh;
    const uint8_t in = fresh.AddInterface("eth1");
    std::vector<Event> seen;
    std::vector<uint16_t> numbers = c.numbers;
    for (uint16_t i = 1; i <= beaconwatch::kReorderWindow; ++i) numbers.push_back(static_cast<uint16_t>(c.numbers.back() + i));
    Micros t = kSecond;
    for (size_t i = 0; i < numbers.size(); ++i) {
      t += 2 * kSecond + (i + 1 == c.numbers.size() ? c.silence : 0);
      fresh.Heard(Frame(1, numbers[i]), in, t, seen);
    }
    const auto& node = *fresh.Rows().at(0);
    EXPECT_EQ(node.frames(), numbers.size());
    // One LAN only: what is missing there may have come on another.
    EXPECT_EQ(node.missedUnknown, c.missing);
    EXPECT_EQ(node.lans.at(0).missed, c.missing);
    EXPECT_EQ(node.lostBoth + node.missedOne, 0u);
    EXPECT_EQ(node.repeats(), c.repeats);
    EXPECT_EQ(node.restarts(), c.restarts);
    EXPECT_EQ(node.renumberings, c.renumberings);
    // One event per finding, each naming the numbers around it.
    size_t findings = 0;
    for (const Event& e : seen) {
      if (e.kind != EventKind::Gap && e.kind != EventKind::Repeat && e.kind != EventKind::Restart &&
          e.kind != EventKind::Renumbering) {
        continue;
      }
      ++findings;
      const auto at = std::adjacent_find(numbers.begin(), numbers.end(),
                                         [&](uint16_t a, uint16_t b) { return a == e.from && b == e.to; });
      EXPECT_NE(at, numbers.end()) << e.from << " -> " << e.to;
      if (e.kind == EventKind::Gap) {
        EXPECT_EQ(e.missing, c.missing);
      }
    }
    EXPECT_EQ(findings, (c.missing ? 1u : 0u) + c.repeats + c.restarts + c.renumberings);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.kind == EventKind::Lost; }), 0);
  }
}

// Number 5 never sent, number 8 lost on B only: one number lost, one
// covered by the redundancy.
TEST_F(NodeTableTest, LostOnBothLansIsKeptApartFromMissedOnOne) {
  for (uint16_t n = 1; n <= 14; ++n) {
    if (n == 5) continue;
    Hear(Frame(1, n, 'A'), n * 2 * kSecond);
    if (n != 8) Hear(Frame(1, n, 'B'), n * 2 * kSecond + 10'000);
  }
  const auto& node = Row(1);
  ASSERT_TRUE(node.pairKnown());
  // Judged up to 10 (14 is the newest): 1-4, 6, 7, 9, 10 on both.
  EXPECT_EQ(node.lostBoth, 1u);
  EXPECT_EQ(node.missedOne, 1u);
  EXPECT_EQ(node.heardAOnly, 1u);
  EXPECT_EQ(node.heardBOnly, 0u);
  EXPECT_EQ(node.heardBoth, 8u);
  EXPECT_EQ(node.missedUnknown, 0u);
  EXPECT_EQ(node.missing(), 1u);
  EXPECT_EQ(node.lans[0].missed, 1u);
  EXPECT_EQ(node.lans[1].missed, 2u);
  std::vector<std::tuple<EventKind, std::string, uint16_t, uint16_t, uint64_t>> found;
  for (const Event& e : events) {
    if (e.kind == EventKind::Gap || e.kind == EventKind::Lost) {
      found.emplace_back(e.kind, e.kind == EventKind::Lost ? "" : table.LanName(e.lan), e.from, e.to, e.missing);
    }
  }
  const decltype(found) expected = {{EventKind::Gap, "A", 4, 6, 1},
                                    {EventKind::Gap, "B", 4, 6, 1},
                                    {EventKind::Lost, "", 4, 6, 1},
                                    {EventKind::Gap, "B", 7, 9, 1}};
  EXPECT_EQ(found, expected);
}

// Heard on one LAN only, by its trailer: whether LAN B carried the number
// is unknown, so no loss is claimed; once B is heard, the pair is judged.
TEST_F(NodeTableTest, ANodeHeardOnOneLanOnlyIsNotJudgedForRedundancy) {
  for (uint16_t n : {1, 2, 4, 5, 6, 7, 8}) Hear(Frame(1, n, 'A'), n * 2 * kSecond);
  EXPECT_FALSE(Row(1).pairKnown());
  EXPECT_EQ(Row(1).lostBoth, 0u);
  EXPECT_EQ(Row(1).missedUnknown, 1u);
  EXPECT_EQ(Row(1).heardAOnly, 3u);  // 1, 2, 4 judged, 5-8 not yet
  EXPECT_EQ(Count(EventKind::Lost), 0u);
}

// Without trailer or tag, two interfaces are the two LANs.
TEST_F(NodeTableTest, TwoInterfacesAreTheTwoLansOfAPair) {
  const uint8_t eth2 = table.AddInterface("eth2");
  for (uint16_t n = 1; n <= 10; ++n) {
    Hear(Frame(1, n), n * 2 * kSecond);
    if (n != 3) table.Heard(Frame(1, n), eth2, n * 2 * kSecond + 10'000, events);
  }
  const auto& node = Row(1);
  ASSERT_TRUE(node.pairKnown());
  EXPECT_EQ(node.heardAOnly, 1u);
  EXPECT_EQ(node.missedOne, 1u);
  EXPECT_EQ(node.lostBoth, 0u);
  EXPECT_EQ(node.repeats(), 0u);
  EXPECT_EQ(table.LanName(node.lans[node.slotLan[1]].key), "eth2");
}

TEST_F(NodeTableTest, TwoSendersClaimingOneNodeAreAConflict) {
  const Mac first = {0x02, 0, 0, 0, 0xEE, 1}, second = {0x02, 0, 0, 0, 0xEE, 2};
  for (uint16_t i = 0; i < 10; ++i) {
    DecodedFrame one = Frame(1, static_cast<uint16_t>(100 + i), 'A');
    one.source = first;
    DecodedFrame two = Frame(1, static_cast<uint16_t>(30000 + i), 'A');
    two.source = second;
    Hear(one, i * 2 * kSecond);
    Hear(two, i * 2 * kSecond + kSecond);
  }
  ASSERT_EQ(Count(EventKind::Conflict), 1u);
  const Event& conflict = *std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == EventKind::Conflict; });
  EXPECT_EQ(conflict.source, first);
  EXPECT_EQ(conflict.otherSource, second);
  EXPECT_EQ(Row(1).conflicts, 1u);
  EXPECT_TRUE(Row(1).lans[0].conflict);
  // Its numbers are not judged while the two interleave.
  EXPECT_LE(Row(1).renumberings + Row(1).restarts(), 2u);
  EXPECT_EQ(Row(1).missing(), 0u);
}

TEST_F(NodeTableTest, OtherSourcesThatAreNoConflict) {
  const Mac portA = {0x02, 0, 0, 0, 0xEE, 1}, portB = {0x02, 0, 0, 0, 0xEE, 2};
  // Each port its own address, as the Linux kernel's: one per LAN.
  for (uint16_t n = 1; n <= 6; ++n) {
    DecodedFrame a = Frame(1, n, 'A'), b = Frame(1, n, 'B');
    a.source = portA;
    b.source = portB;
    Hear(a, n * 2 * kSecond);
    Hear(b, n * 2 * kSecond + 10'000);
  }
  // A card replaced: the source changes once and stays.
  for (uint16_t n = 7; n <= 12; ++n) {
    DecodedFrame a = Frame(1, n, 'A');
    a.source = n < 9 ? portA : portB;
    Hear(a, n * 2 * kSecond);
  }
  // A ring's two ports, each its own address, heard on one interface with
  // one numbering: the same node.
  for (uint16_t n = 1; n <= 6; ++n) {
    DecodedFrame a = Frame(2, n), b = Frame(2, n);
    a.source = portA;
    b.source = portB;
    Hear(a, n * 2 * kSecond);
    Hear(b, n * 2 * kSecond + 10'000);
  }
  EXPECT_EQ(Count(EventKind::Conflict), 0u);
  EXPECT_EQ(Row(1).conflicts, 0u);
  EXPECT_EQ(Row(2).conflicts, 0u);
}

// The Linux kernel's HSR version 0: LAN B always carries port B's address;
// LAN A at times carries it too (the frame shared by both ports was already
// rewritten for B). One node, no second sender; while a second sender that
// interleaves on both LANs is one.
TEST_F(NodeTableTest, TheNodesOwnOtherPortIsNoSecondSender) {
  const Mac portA = {0x02, 0, 0, 0, 0xEE, 1}, portB = {0x02, 0, 0, 0, 0xEE, 2};
  for (uint16_t n = 1; n <= 8; ++n) {
    DecodedFrame a = Frame(1, n, 'A'), b = Frame(1, n, 'B');
    a.source = n % 2 == 0 ? portB : portA;
    b.source = portB;
    Hear(a, n * 2 * kSecond);
    Hear(b, n * 2 * kSecond + 100);
  }
  EXPECT_EQ(Count(EventKind::Conflict), 0u);

  const Mac other = {0x02, 0, 0, 0, 0xEE, 3};
  for (uint16_t n = 1; n <= 8; ++n) {
    for (const char lan : {'A', 'B'}) {
      DecodedFrame one = Frame(2, n, lan), two = Frame(2, static_cast<uint16_t>(30000 + n), lan);
      one.source = portA;
      two.source = other;
      Hear(one, 20 * kSecond + n * 2 * kSecond + 10);
      Hear(two, 20 * kSecond + n * 2 * kSecond + 20);
    }
  }
  // One incident, one conflict, though both LANs show it.
  EXPECT_EQ(Count(EventKind::Conflict), 1u);
  EXPECT_TRUE(Row(2).lans[0].conflict && Row(2).lans[1].conflict);

  // A PRP node sends from its own MAC on both LANs: that LAN B carries the
  // address too excuses no second sender on LAN A.
  for (uint16_t n = 1; n <= 8; ++n) {
    DecodedFrame two = Frame(3, static_cast<uint16_t>(30000 + n), 'A');
    two.source = other;
    Hear(Frame(3, n, 'A'), 40 * kSecond + n * 2 * kSecond);
    Hear(Frame(3, n, 'B'), 40 * kSecond + n * 2 * kSecond + 10);
    Hear(two, 40 * kSecond + n * 2 * kSecond + 20);
  }
  EXPECT_EQ(Count(EventKind::Conflict), 2u);
}

TEST_F(NodeTableTest, TheSameNumberOnLanAAndLanBIsNoRepeat) {
  for (uint16_t n = 1; n <= 5; ++n) {
    Hear(Frame(1, n, 'A'), n * 2 * kSecond);
    Hear(Frame(1, n, 'B'), n * 2 * kSecond + 300);
  }
  const auto& node = Row(1);
  ASSERT_EQ(node.lans.size(), 2u);
  EXPECT_EQ(table.LanName(node.lans[0].key), "A");
  EXPECT_EQ(table.LanName(node.lans[1].key), "B");
  EXPECT_EQ(node.lans[0].frames, 5u);
  EXPECT_EQ(node.lans[1].frames, 5u);
  EXPECT_EQ(node.repeats() + node.missing() + node.restarts(), 0u);
  EXPECT_EQ(node.meanInterval(), 2 * kSecond);
  EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
}

// Every frame of a node followed by a second one on the same LAN: an exact
// copy within kDuplicateWindow is a duplicate (a mirror port fed by two
// switch ports), never an interval or a repeat; anything else in the frame
// that differs, or a copy too late, makes it a frame of its own.
TEST_F(NodeTableTest, AnExactCopyOnOneLanIsADuplicate) {
  using Change = void (*)(DecodedFrame&);
  const auto hsr = [](DecodedFrame& f) {
    f.hasTrailer = false;
    f.hsrTagged = true;
    f.hsrSequence = static_cast<uint16_t>(f.supSequence * 3);
  };
  const struct {
    const char* name;
    Change first;   // the frame as sent (else PRP, trailer A)
    Change second;  // what differs in the second
    Micros after;
    uint64_t duplicates, repeats;
  } cases[] = {
      {"an exact copy", nullptr, nullptr, 100, 6, 0},
      {"an exact copy at the window's end", nullptr, nullptr, beaconwatch::kDuplicateWindow, 6, 0},
      {"a copy too late", nullptr, nullptr, beaconwatch::kDuplicateWindow + 1, 0, 6},
      {"another PRP trailer sequence: sent twice", nullptr, [](DecodedFrame& f) { ++f.trailerSequence; }, 100, 0, 6},
      {"another TLV content", nullptr, [](DecodedFrame& f) { f.hasRedBox = true; f.redBox = NodeMac(1); }, 100, 0, 6},
      {"another Ethernet source", nullptr, [](DecodedFrame& f) { f.source = NodeMac(0x77); }, 100, 0, 6},
      {"an exact copy of an HSR frame", hsr, nullptr, 100, 6, 0},
      {"another HSR tag sequence", hsr, [](DecodedFrame& f) { ++f.hsrSequence; }, 100, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable fresh;
    const uint8_t in = fresh.AddInterface("eth1");
    std::vector<Event> seen;
    for (uint16_t n = 1; n <= 6 + beaconwatch::kReorderWindow; ++n) {
      const Micros t = n * 2 * kSecond;
      DecodedFrame f = Frame(1, n, 'A');
      f.trailerSequence = static_cast<uint16_t>(n * 7);
      if (c.first != nullptr) c.first(f);
      fresh.Heard(f, in, t, seen);
      if (n <= 6) {
        if (c.second != nullptr) c.second(f);
        fresh.Heard(f, in, t + c.after, seen);
      }
      fresh.Tick(t + kSecond + kSecond / 2, seen);
    }
    const auto& node = *fresh.Find(NodeMac(1));
    ASSERT_EQ(node.lans.size(), 1u);
    EXPECT_EQ(node.lans[0].duplicates, c.duplicates);
    EXPECT_EQ(node.duplicates(), c.duplicates);
    EXPECT_EQ(node.frames(), 6 + beaconwatch::kReorderWindow + 6 - c.duplicates);
    EXPECT_EQ(node.repeats(), c.repeats);
    EXPECT_EQ(node.missing() + node.restarts(), 0u);
    if (c.duplicates != 0) {
      // Its interval is its own, not the copy's: never late, never back.
      EXPECT_EQ(node.meanInterval(), 2 * kSecond);
      EXPECT_EQ(seen.size(), 1u);  // heard
    }
  }
}

// On a ring, both copies of a frame (paths A and B) come in on one
// interface, at low numbers too: no duplicate, no repeat, no restart,
// however late the second copy.
TEST_F(NodeTableTest, BothCopiesOfAnHsrFrameOnOneInterfaceAreNoDuplicateNorRestart) {
  for (uint16_t n = 0; n <= 8; ++n) {
    for (uint8_t path : {0, 1}) {
      DecodedFrame f = Frame(1, n);
      f.hsrTagged = true;
      f.hsrPath = path;
      f.hsrSequence = n;
      Hear(f, n * 2 * kSecond + path * 5 * kSecond / 2);  // B's copy after A's next
    }
  }
  const auto& node = Row(1);
  EXPECT_EQ(node.frames(), 18u);
  EXPECT_EQ(node.duplicates() + node.repeats() + node.restarts() + node.missing() + node.missedOne, 0u);
  EXPECT_EQ(node.heardBoth, 5u);  // 0-4 judged
}

// LAN B's capture opens after A's (a watch starting, an interface brought
// up later): the numbers A carried before B's first are no miss of B's,
// whatever the window still holds of them; one B misses after it is.
TEST_F(NodeTableTest, NumbersBeforeALansFirstAreNoMissOfIt) {
  const uint8_t eth2 = table.AddInterface("eth2");
  for (uint16_t n = 1; n <= 14; ++n) {
    Hear(Frame(1, n), n * 2 * kSecond);
    if (n >= 3 && n != 7) table.Heard(Frame(1, n), eth2, n * 2 * kSecond + 10'000, events);
  }
  const auto& node = Row(1);
  ASSERT_TRUE(node.pairKnown());
  const auto& b = node.lans[node.slotLan[1]];
  EXPECT_EQ(b.missed, 1u);  // number 7
  EXPECT_EQ(node.missedOne, 1u);
  EXPECT_EQ(node.heardAOnly, 3u);  // 1, 2 (B not yet heard) and 7
  EXPECT_EQ(node.lostBoth + node.missedUnknown, 0u);
  EXPECT_EQ(Count(EventKind::Gap), 1u);
}

// LAN B's input ends after number 10 (as a capture of B that stops before
// A's): what B missed before is still missed; what is judged after is
// judged on A alone: number 20, sent on neither, is missing on A, not lost
// on both, and B counts no more misses.
TEST_F(NodeTableTest, ALanWhoseInputEndedCountsNoMoreMisses) {
  const uint8_t eth2 = table.AddInterface("eth2");
  for (uint16_t n = 1; n <= 10; ++n) {
    Hear(Frame(1, n), n * 2 * kSecond);
    if (n != 9) table.Heard(Frame(1, n), eth2, n * 2 * kSecond + 10'000, events);
  }
  table.InterfaceEnded(eth2);
  for (uint16_t n = 11; n <= 30; ++n) {
    if (n != 20) Hear(Frame(1, n), n * 2 * kSecond);
  }
  const auto& node = Row(1);
  const auto& a = node.lans[node.slotLan[0]];
  const auto& b = node.lans[node.slotLan[1]];
  EXPECT_TRUE(b.ended);
  EXPECT_FALSE(a.ended);
  EXPECT_EQ(b.missed, 1u);  // number 9
  EXPECT_EQ(node.missedOne, 1u);
  EXPECT_EQ(node.lostBoth, 0u);
  EXPECT_EQ(node.missedUnknown, 1u);  // number 20
  EXPECT_EQ(a.missed, 1u);
  EXPECT_EQ(Count(EventKind::Lost), 0u);
  EXPECT_EQ(Count(EventKind::Gap), 2u);  // 9 on B, 20 on A
}

// The capture of LAN B (eth2) dropped 3 frames between 19 s and 29 s, told
// before those numbers are judged. B misses 3 (due at 6 s), 10-14 (at
// 20-28 s) and 25 (at 50 s); A misses 14. Three of 10-14 are the capture's loss, not B's:
// judged as if only A were known; the rest stay B's misses, and 14, which
// neither carried once the drops are used up, is lost on both.
TEST_F(NodeTableTest, DropsTheCaptureRecordedAreNotTheLansMisses) {
  const uint8_t eth2 = table.AddInterface("eth2");
  table.CaptureDropped(eth2, 29 * kSecond, 19 * kSecond, 3);  // either order
  table.CaptureDropped(eth1, 0, 100 * kSecond, 0);            // nothing dropped
  for (uint16_t n = 1; n <= 30; ++n) {
    if (n != 14) Hear(Frame(1, n), n * 2 * kSecond);
    if ((n < 10 || n > 14) && n != 25 && n != 3) table.Heard(Frame(1, n), eth2, n * 2 * kSecond + 10'000, events);
  }
  const auto& node = Row(1);
  const auto& a = node.lans[node.slotLan[0]];
  const auto& b = node.lans[node.slotLan[1]];
  EXPECT_EQ(b.notCaptured, 3u);
  EXPECT_EQ(node.notCaptured(), 3u);
  EXPECT_EQ(b.missed, 4u);  // 3, 13, 14, 25
  EXPECT_EQ(a.missed, 1u);
  EXPECT_EQ(a.notCaptured, 0u);
  EXPECT_EQ(node.missedOne, 3u);  // 3, 13, 25
  EXPECT_EQ(node.lostBoth, 1u);   // 14
  std::vector<std::tuple<EventKind, std::string, uint64_t>> found;
  for (const Event& e : events) {
    if (e.kind == EventKind::Gap || e.kind == EventKind::NotCaptured) found.emplace_back(e.kind, table.LanName(e.lan), e.missing);
  }
  const decltype(found) expected = {{EventKind::Gap, "eth2", 1},
                                    {EventKind::Gap, "eth1", 1},
                                    {EventKind::NotCaptured, "eth2", 3},
                                    {EventKind::Gap, "eth2", 2},
                                    {EventKind::Gap, "eth2", 1}};
  EXPECT_EQ(found, expected);
  // The next report, for 29-100 s, takes what B missed then (25), not what
  // was due within the first (3, 13, 14).
  table.CaptureDropped(eth2, 29 * kSecond, 100 * kSecond, 10, true);
  EXPECT_EQ(b.notCaptured, 4u);
  EXPECT_EQ(b.missed, 3u);
  EXPECT_EQ(node.missedOne, 2u);
}

// Drops told after the numbers are judged (a pcapng statistics block at
// the end of the file): B misses 10-14 (due at 20-28 s), A misses 14. Each
// report takes up to its drops of the numbers judged missing on its
// interface since the one before; what is left holds for numbers of its
// span judged later, never for one due after it (33, missed on B at 66 s).
TEST_F(NodeTableTest, DropsToldAfterTheNumbersAreJudgedTakeThemBack) {
  const struct Report {
    bool onA;
    Micros from, to;
    uint64_t dropped;
    bool looksBack = true;  // false: a live count, which takes nothing already judged
  } none{false, 0, 0, 0};
  const struct {
    const char* name;
    std::array<Report, 2> reports;
    uint64_t notCaptured, missedB, missedOne, lostBoth, missedUnknown;
  } cases[] = {
      {"three dropped on B", {Report{false, 0, 61 * kSecond, 3}, none}, 3, 2 + 1, 1 + 1, 1, 0},
      {"more dropped on B than it missed", {Report{false, 0, 61 * kSecond, 10}, none}, 5, 0 + 1, 0 + 1, 0, 1},
      {"a report of none closes the span", {Report{false, 0, 61 * kSecond, 0}, Report{false, 61 * kSecond, 63 * kSecond, 5}},
       0, 5 + 1, 4 + 1, 1, 0},
      {"one dropped on A", {Report{true, 0, 61 * kSecond, 1}, none}, 1, 5 + 1, 4 + 1, 0, 1},
      {"both captures dropped the number lost on both",
       {Report{true, 0, 61 * kSecond, 1}, Report{false, 0, 61 * kSecond, 10}}, 6, 0 + 1, 0 + 1, 0, 0},
      // Counts only rise under a live count (an exporter reads a fall as a
      // reset): what was judged stays; 33 is due after its span.
      {"a live count of three on B", {Report{false, 0, 61 * kSecond, 3, false}, none}, 0, 5 + 1, 4 + 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable fresh;
    const uint8_t a = fresh.AddInterface("eth1"), b = fresh.AddInterface("eth2");
    std::vector<Event> seen;
    const auto hear = [&](uint16_t from, uint16_t to) {
      for (uint16_t n = from; n <= to; ++n) {
        if (n != 14) fresh.Heard(Frame(1, n), a, n * 2 * kSecond, seen);
        if ((n < 10 || n > 14) && n != 33) fresh.Heard(Frame(1, n), b, n * 2 * kSecond + 10'000, seen);
      }
    };
    hear(1, 30);
    seen.clear();
    for (const Report& r : c.reports) fresh.CaptureDropped(r.onA ? a : b, r.from, r.to, r.dropped, r.looksBack, seen);
    uint64_t said = 0;
    for (const Event& e : seen) said += e.kind == EventKind::NotCaptured ? e.missing : 0;
    EXPECT_EQ(said, c.notCaptured);
    hear(31, 40);
    const auto& node = *fresh.Find(NodeMac(1));
    EXPECT_EQ(node.notCaptured(), c.notCaptured);
    EXPECT_EQ(node.lans[node.slotLan[1]].missed, c.missedB);
    EXPECT_EQ(node.missedOne, c.missedOne);
    EXPECT_EQ(node.lostBoth, c.lostBoth);
    EXPECT_EQ(node.missedUnknown, c.missedUnknown);
  }
}

TEST_F(NodeTableTest, AFrameWithoutSequenceNumberIsCountedButNotJudged) {
  DecodedFrame v0 = Frame(1, 0);
  v0.supVersion = 0;
  v0.hasSequence = false;
  for (int i = 1; i <= 3; ++i) Hear(v0, i * 2 * kSecond);
  EXPECT_EQ(Row(1).frames(), 3u);
  EXPECT_FALSE(Row(1).lans[0].hasSequence);
  EXPECT_EQ(Row(1).repeats(), 0u);
}

TEST_F(NodeTableTest, ANodeThatFallsSilentTurnsLateThenForgotten) {
  for (uint16_t n = 1; n <= 3; ++n) Hear(Frame(1, n), n * 2 * kSecond);  // last at 6 s, every 2 s
  events.clear();
  Tick(10 * kSecond);  // 4 s: twice its interval, not more
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(10 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Late);
  Hear(Frame(1, 4), 11 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(11 * kSecond + 60 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Late);
  Tick(11 * kSecond + 60 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Forgotten);
  EXPECT_EQ(Kinds(), (std::vector<EventKind>{EventKind::Late, EventKind::Back, EventKind::Late, EventKind::Forgotten}));
  EXPECT_EQ(events.back().time, 11 * kSecond + 60 * kSecond);  // when it happened, not when seen
  EXPECT_EQ(events[0].time, 10 * kSecond);
}

TEST_F(NodeTableTest, AForgottenNodeHeardAgainStartsAfresh) {
  Hear(Frame(1, 100), kSecond);
  Hear(Frame(1, 101), 3 * kSecond);
  Tick(70 * kSecond);
  events.clear();
  Hear(Frame(1, 1), 80 * kSecond);  // would be a restart, but nothing is known any more
  ASSERT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
  EXPECT_TRUE(events[0].again);
  const auto& node = Row(1);
  EXPECT_EQ(node.state, NodeState::Alive);
  EXPECT_EQ(node.frames(), 1u);
  EXPECT_EQ(node.restarts(), 0u);
  EXPECT_EQ(node.first, 80 * kSecond);
}

TEST_F(NodeTableTest, ATickGivesItsEventsInTimeOrder) {
  // Node 1 heard once (forgotten at 60 s); node 2 every 2 s up to 50 s
  // (late at 54 s). A tick at 70 s, as reading a file with no frame between.
  Hear(Frame(1, 1), 0);
  for (uint16_t n = 0; n <= 25; ++n) Hear(Frame(2, n), n * 2 * kSecond);
  events.clear();
  Tick(70 * kSecond);
  ASSERT_EQ(Kinds(), (std::vector<EventKind>{EventKind::Late, EventKind::Forgotten}));
  EXPECT_EQ(events[0].time, 54 * kSecond);
  EXPECT_EQ(events[1].time, 60 * kSecond);
}

TEST_F(NodeTableTest, ANodeIsForgottenByItsAgeWhenTheFilesTimeGoesBack) {
  // The file's time jumps to 1000 s and back: node 2, heard at 100 s only,
  // is forgotten all the same once 60 s have passed since.
  Hear(Frame(1, 1), 1000 * kSecond);
  Hear(Frame(2, 1), 100 * kSecond);
  Hear(Frame(3, 1), 101 * kSecond);
  Tick(200 * kSecond);
  EXPECT_EQ(Row(2).state, NodeState::Forgotten);
  EXPECT_EQ(Row(3).state, NodeState::Forgotten);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  EXPECT_EQ(Count(EventKind::Forgotten), 2u);
}

TEST_F(NodeTableTest, ANodeIsNotLateBeforeItHasShownItsInterval) {
  Hear(Frame(1, 1), kSecond);
  Tick(30 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Hear(Frame(1, 2), 21 * kSecond);  // every 20 s
  Tick(61 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(61 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Late);
}

// Every 5 s, B 10 ms after A: neither late nor lagging.
TEST_F(NodeTableTest, LateAndLagAreJudgedByTheNodesOwnInterval) {
  Micros t = 0;
  for (uint16_t n = 1; n <= 8; ++n, t += 5 * kSecond) {
    Tick(t);
    Hear(Frame(1, n, 'A'), t);
    Hear(Frame(1, n, 'B'), t + 10'000);
  }
  EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
}

TEST_F(NodeTableTest, ALanThatFallsBehindIsFlaggedOnceAndBackWhenItRecovers) {
  for (uint16_t n = 1; n <= 3; ++n) {
    Hear(Frame(1, n, 'A'), n * 2 * kSecond);
    Hear(Frame(1, n, 'B'), n * 2 * kSecond + 100);
  }
  for (uint16_t n = 4; n <= 8; ++n) Hear(Frame(1, n, 'A'), n * 2 * kSecond);  // B stays silent
  ASSERT_EQ(Count(EventKind::LanLag), 1u);
  const Event& lag = *std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == EventKind::LanLag; });
  EXPECT_EQ(table.LanName(lag.lan), "B");
  EXPECT_EQ(lag.time, 12 * kSecond);  // the first frame on A more than 2.5 intervals (5 s) after B's last
  EXPECT_TRUE(Row(1).lans[1].lagging);
  Hear(Frame(1, 8, 'B'), 16 * kSecond + 10);
  EXPECT_FALSE(Row(1).lans[1].lagging);
  ASSERT_EQ(events.back().kind, EventKind::LanBack);
  EXPECT_EQ(table.LanName(events.back().lan), "B");
  EXPECT_EQ(Row(1).state, NodeState::Alive);
}

TEST_F(NodeTableTest, AnInputThatHasEndedLagsNoMoreAndMakesNoOneLate) {
  const uint8_t eth2 = table.AddInterface("eth2");
  for (uint16_t n = 1; n <= 3; ++n) {
    Hear(Frame(1, n), n * 2 * kSecond);
    table.Heard(Frame(1, n), eth2, n * 2 * kSecond + 100, events);
    table.Heard(Frame(2, n), eth2, n * 2 * kSecond + 100, events);
  }
  table.InterfaceEnded(eth2);
  for (uint16_t n = 4; n <= 10; ++n) Hear(Frame(1, n), n * 2 * kSecond);
  Tick(21 * kSecond);
  EXPECT_EQ(Count(EventKind::LanLag), 0u);
  EXPECT_EQ(Count(EventKind::Late), 0u);
  EXPECT_EQ(Row(2).state, NodeState::Alive);
}

// A node's first TLV 22 frames, 100 ms apart, then TLV 23 every 2 s
// with version 0 numbers that jump: no false late, no judgement of the
// numbers, and a MAC B of zeros is none.
TEST_F(NodeTableTest, AnAnnounceBurstAndVersion0NumbersAreNotJudged) {
  DecodedFrame f = Frame(1, 0);
  f.supVersion = 0;
  f.hasMacB = true;
  f.macB = Mac{};
  Micros t = 0;
  uint16_t counter = 10;
  f.nodeTlv = 22;
  for (int i = 0; i < 3; ++i, t += kSecond / 10) {
    f.supSequence = counter += 7;
    Hear(f, t);
  }
  f.nodeTlv = 23;
  for (int i = 0; i < 8; ++i, t += 2 * kSecond) {
    f.supSequence = counter += 900;
    Hear(f, t);
    Tick(t + kSecond);
  }
  const auto& node = Row(1);
  EXPECT_EQ(node.meanInterval(), 2 * kSecond);
  EXPECT_FALSE(node.hasMacB);
  EXPECT_EQ(node.missing() + node.renumberings + node.restarts() + node.repeats(), 0u);
  EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
}

// Frames that fail a size check count for their node, flagged; a capture
// cut short is said once for its interface.
TEST_F(NodeTableTest, FlaggedAndCutFramesCountForTheirNode) {
  for (uint16_t n = 1; n <= 3; ++n) {
    DecodedFrame wrong = Frame(1, n, 'A');
    wrong.sizeWrong = true;
    Hear(wrong, n * 2 * kSecond);
    DecodedFrame cut = Frame(2, n);
    cut.cut = true;
    Hear(cut, n * 2 * kSecond);
    DecodedFrame cutB = Frame(2, n);
    cutB.cut = true;
    Hear(cutB, n * 2 * kSecond + 100);  // LAN B's copy, its trailer cut off
  }
  EXPECT_EQ(Row(1).frames(), 3u);
  EXPECT_EQ(Row(1).sizeFlagged, 3u);
  EXPECT_EQ(Count(EventKind::Flagged), 3u);
  EXPECT_EQ(Row(2).frames(), 6u);
  EXPECT_EQ(Row(2).cutFrames, 6u);
  EXPECT_EQ(Row(2).repeats(), 0u);  // A and B cannot be told apart: not judged
  EXPECT_EQ(Count(EventKind::Cut), 1u);
  EXPECT_EQ(Count(EventKind::Malformed), 0u);
}

TEST_F(NodeTableTest, NodeTypesAndRedBoxes) {
  const Mac redBox = NodeMac(0xBB);
  DecodedFrame beaconCastPrp = Frame(1, 1);
  beaconCastPrp.hasRedBox = true;
  beaconCastPrp.redBox = NodeMac(1);
  DecodedFrame beaconCastHsr = beaconCastPrp;
  beaconCastHsr.source = beaconCastHsr.macA = beaconCastHsr.redBox = NodeMac(2);
  beaconCastHsr.nodeTlv = 23;
  DecodedFrame accept = Frame(3, 1);
  accept.nodeTlv = 21;
  accept.hasMacB = true;
  accept.macB = NodeMac(0x33);
  DecodedFrame behindRedBox = Frame(4, 1);  // the RedBox names itself in TLV 30
  behindRedBox.nodeTlv = 23;
  behindRedBox.hasRedBox = true;
  behindRedBox.redBox = redBox;
  DecodedFrame vdan = Frame(0xBB, 1);  // the RedBox names the VDAN in TLV 31
  vdan.hasVdan = true;
  vdan.vdan = NodeMac(5);
  DecodedFrame kernel = Frame(6, 1, 'A');

  const struct {
    DecodedFrame frame;
    uint8_t node;
    const char* type;
    bool hasRedBox;
  } cases[] = {
      {beaconCastPrp, 1, "RedBox-PRP", true}, {beaconCastHsr, 2, "RedBox-HSR", true}, {accept, 3, "DANP-DA", false},
      {behindRedBox, 4, "VDAN-HSR", true},   {vdan, 5, "VDAN-PRP", true},          {kernel, 6, "DANP", false},
  };
  for (const auto& c : cases) Hear(c.frame, kSecond);
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto& node = Row(c.node);
    EXPECT_EQ(beaconwatch::NodeType(node), c.type);
    EXPECT_EQ(node.hasRedBox, c.hasRedBox);
    if (c.node >= 4 && c.node <= 5) {
      EXPECT_EQ(node.redBox, redBox);
    }
  }
  EXPECT_TRUE(Row(3).hasMacB);
  EXPECT_EQ(Row(3).macB, NodeMac(0x33));
}

TEST_F(NodeTableTest, FramesOutOfTimeOrderMakeNoNegativeInterval) {
  // A capture file merged from two may step back in time.
  Hear(Frame(1, 1), 10 * kSecond);
  Hear(Frame(1, 2), 8 * kSecond);
  Hear(Frame(1, 3), 12 * kSecond);
  const auto& node = Row(1);
  EXPECT_EQ(node.last, 12 * kSecond);
  EXPECT_EQ(node.meanInterval(), kSecond);  // 0 and 2 s
  EXPECT_EQ(node.largestInterval(), 2 * kSecond);
  Tick(14 * kSecond);  // twice the mean interval: not yet late
  EXPECT_EQ(node.state, NodeState::Alive);
}

class BoundedTable : public NodeTableTest {
 protected:
  BoundedTable() : NodeTableTest(Settings()) {}
  static TableSettings Settings() {
    TableSettings s;
    s.maxNodes = 3;
    s.forgetAfter = 10 * kSecond;
    return s;
  }
};

TEST_F(BoundedTable, TheOldestForgottenNodeGoesFirst) {
  Hear(Frame(1, 1), 0);
  Hear(Frame(2, 1), 1 * kSecond);
  Hear(Frame(3, 1), 2 * kSecond);
  Hear(Frame(1, 2), 11 * kSecond);  // node 1 stays, nodes 2 and 3 are forgotten
  Tick(12 * kSecond + 1);
  EXPECT_EQ(Row(2).state, NodeState::Forgotten);
  EXPECT_EQ(Row(3).state, NodeState::Forgotten);
  Hear(Frame(4, 1), 13 * kSecond);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_THROW(Row(2), std::runtime_error);  // forgotten first
  EXPECT_NO_THROW(Row(3));
  Hear(Frame(5, 1), 14 * kSecond);
  EXPECT_THROW(Row(3), std::runtime_error);
  // No forgotten node left: no alive node goes, the newcomer is refused.
  Hear(Frame(6, 1), 15 * kSecond);
  EXPECT_THROW(Row(6), std::runtime_error);
  EXPECT_NO_THROW(Row(1));
  EXPECT_NO_THROW(Row(4));
  EXPECT_NO_THROW(Row(5));
  EXPECT_EQ(table.evicted(), 2u);
  EXPECT_EQ(table.refused(), 1u);
}

// Full of alive nodes: newcomers are refused, each frame counted, the
// table said full once; the nodes in it are judged as before. Once one is
// forgotten there is room again, and a table that fills again says so again.
TEST_F(BoundedTable, AFullTableRefusesNewcomersAndSaysSoOnce) {
  for (uint8_t n = 1; n <= 3; ++n) Hear(Frame(n, 1), n * 100'000);
  for (uint16_t i = 0; i < 4; ++i) {
    const Micros t = (i + 1) * 2 * kSecond;
    Hear(Frame(7, i), t);
    Hear(Frame(8, i), t + 1000);
    Hear(Frame(1, static_cast<uint16_t>(2 + i)), t + 2000);
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.full());
  EXPECT_EQ(table.refused(), 8u);
  EXPECT_EQ(table.evicted(), 0u);
  EXPECT_EQ(table.capacity(), 3u);
  ASSERT_EQ(Count(EventKind::TableFull), 1u);
  const Event& full = *std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == EventKind::TableFull; });
  EXPECT_EQ(full.node, NodeMac(7));
  EXPECT_EQ(full.time, 2 * kSecond);
  // Nothing of a refused node is kept; the nodes in the table go on.
  EXPECT_EQ(table.Find(NodeMac(7)), nullptr);
  EXPECT_EQ(Row(1).frames(), 5u);
  EXPECT_EQ(Row(1).repeats() + Row(1).restarts() + Row(1).missing(), 0u);

  Tick(11 * kSecond);  // nodes 2 and 3 forgotten
  EXPECT_FALSE(table.full());
  Hear(Frame(7, 10), 11 * kSecond + 1);
  Hear(Frame(8, 10), 11 * kSecond + 2);
  EXPECT_NO_THROW(Row(7));
  EXPECT_NO_THROW(Row(8));
  EXPECT_EQ(table.evicted(), 2u);
  Hear(Frame(9, 1), 12 * kSecond);
  EXPECT_TRUE(table.full());
  EXPECT_EQ(table.refused(), 9u);
  EXPECT_EQ(Count(EventKind::TableFull), 2u);
}

// A pair that names the nodes it expects: those never heard are missing
// from the start; expected nodes keep their places in a full table and
// never leave; a forgotten node nobody expects leaves after the leave time.
class ExpectingTable : public NodeTableTest {
 protected:
  ExpectingTable() : NodeTableTest(Settings()) {}
  static TableSettings Settings() {
    TableSettings s;
    s.maxNodes = 4;
    s.forgetAfter = 10 * kSecond;
    s.leaveAfter = 100 * kSecond;
    return s;
  }
  bool In(uint8_t n) const { return table.Find(NodeMac(n)) != nullptr; }
};

TEST_F(ExpectingTable, AnExpectedNodeNeverHeardIsMissingUntilHeard) {
  table.Expect({NodeMac(1), NodeMac(2)});
  EXPECT_TRUE(table.expects());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(Row(1).state, NodeState::Missing);
  EXPECT_TRUE(Row(1).expectedNode);
  EXPECT_TRUE(beaconwatch::HasProblem(Row(1), table));
  Tick(1000 * kSecond);  // time makes no missing node forgotten, nor makes it leave
  EXPECT_EQ(Row(1).state, NodeState::Missing);
  EXPECT_TRUE(events.empty());
  Hear(Frame(1, 1), 1001 * kSecond);
  Hear(Frame(3, 1), 1001 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  EXPECT_TRUE(Row(1).expectedNode);
  EXPECT_EQ(Row(1).frames(), 1u);
  EXPECT_FALSE(Row(3).expectedNode);
  EXPECT_EQ(Count(EventKind::Heard), 2u);
  EXPECT_FALSE(events[0].again);
}

TEST_F(ExpectingTable, ExpectedNodesHoldTheirPlacesInAFullTable) {
  table.Expect({NodeMac(1), NodeMac(2)});
  Hear(Frame(1, 1), 0);
  Hear(Frame(3, 1), 1);
  Hear(Frame(4, 1), 2);
  Tick(20 * kSecond);  // 1, 3 and 4 forgotten; 2 missing
  Hear(Frame(5, 1), 21 * kSecond);
  Hear(Frame(6, 1), 22 * kSecond);
  EXPECT_TRUE(In(1));
  EXPECT_TRUE(In(2));
  EXPECT_FALSE(In(3));
  EXPECT_FALSE(In(4));
  EXPECT_EQ(table.evicted(), 2u);
  // Only an expected node is forgotten: no room for a newcomer.
  Hear(Frame(7, 1), 23 * kSecond);
  EXPECT_FALSE(In(7));
  EXPECT_EQ(table.refused(), 1u);
  EXPECT_EQ(Row(1).state, NodeState::Forgotten);
  EXPECT_EQ(Row(2).state, NodeState::Missing);
}

TEST_F(ExpectingTable, AForgottenNodeNobodyExpectsLeavesAfterTheLeaveTime) {
  table.Expect({NodeMac(1)});
  Hear(Frame(1, 1), 0);
  Hear(Frame(3, 1), 0);
  Hear(Frame(4, 1), 5 * kSecond);
  // Forgotten at 10 s and 15 s: node 3 may stay until 110 s, node 4 until 115 s.
  struct Step {
    Micros at;
    bool one, three, four;
  };
  const Step steps[] = {{20 * kSecond, true, true, true},
                        {110 * kSecond - 1, true, true, true},
                        {110 * kSecond, true, false, true},
                        {115 * kSecond, true, false, false},
                        {100'000 * kSecond, true, false, false}};
  for (const Step& step : steps) {
    Tick(step.at);
    EXPECT_EQ(In(1), step.one) << step.at;
    EXPECT_EQ(In(3), step.three) << step.at;
    EXPECT_EQ(In(4), step.four) << step.at;
  }
  EXPECT_EQ(table.left(), 2u);
  EXPECT_EQ(table.evicted(), 0u);
}

TEST_F(NodeTableTest, WithoutALeaveTimeAForgottenNodeStaysUntilItMakesRoom) {
  Hear(Frame(1, 1), 0);
  Tick(1'000'000 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Forgotten);
  EXPECT_EQ(table.left(), 0u);
}

// A node the pair no longer expects: gone at once where it is forgotten or
// missing; one that is heard stays, now unexpected.
TEST_F(ExpectingTable, ANodeNoLongerExpectedThatIsForgottenLeavesAtOnce) {
  table.Expect({NodeMac(1), NodeMac(2), NodeMac(3)});
  Hear(Frame(1, 1), 0);
  Hear(Frame(3, 1), 15 * kSecond);
  Tick(20 * kSecond);  // 1 forgotten, 2 missing, 3 alive
  const uint64_t changes = table.changes();
  table.Expect({});
  EXPECT_FALSE(table.expects());
  EXPECT_FALSE(In(1));
  EXPECT_FALSE(In(2));
  ASSERT_TRUE(In(3));
  EXPECT_FALSE(Row(3).expectedNode);
  EXPECT_EQ(table.left(), 2u);
  EXPECT_GT(table.changes(), changes);
  // Expected again once it is forgotten: it stays, whatever the time.
  table.Expect({NodeMac(3)});
  Tick(30 * kSecond);
  Tick(10'000 * kSecond);
  EXPECT_EQ(Row(3).state, NodeState::Forgotten);
}

TEST_F(ExpectingTable, ARetiredNodeLeavesAtOnceWhateverItsState) {
  table.Expect({NodeMac(2)});
  Hear(Frame(1, 1), 0);
  Hear(Frame(3, 1), 0);
  Tick(20 * kSecond);
  Hear(Frame(3, 2), 21 * kSecond);
  for (uint8_t n : {1, 2, 3}) {  // forgotten, missing, alive
    EXPECT_TRUE(table.Retire(NodeMac(n))) << int{n};
    EXPECT_FALSE(In(n));
  }
  EXPECT_FALSE(table.Retire(NodeMac(1)));
  EXPECT_FALSE(table.Retire(NodeMac(9)));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.left(), 3u);
  // A retired node that speaks again is a newcomer.
  Hear(Frame(3, 3), 22 * kSecond);
  EXPECT_EQ(Row(3).frames(), 1u);
}

// What a memory of the table keeps changes when a node joins, leaves or
// changes its state, not with every frame.
TEST_F(NodeTableTest, TheTableChangesWithItsNodesNotWithTheirFrames) {
  Hear(Frame(1, 1), 0);
  Hear(Frame(2, 1), 0);
  uint64_t changes = table.changes();
  for (uint16_t i = 2; i < 100; ++i) {
    Hear(Frame(1, i), i * kSecond);
    Hear(Frame(2, i), i * kSecond);
    Tick(i * kSecond + 1);
  }
  EXPECT_EQ(table.changes(), changes);
  Tick(100 * kSecond + 3 * kSecond);  // late
  EXPECT_GT(table.changes(), changes);
  changes = table.changes();
  Hear(Frame(1, 200), 104 * kSecond);  // back
  EXPECT_GT(table.changes(), changes);
  changes = table.changes();
  Hear(Frame(3, 1), 104 * kSecond);  // joins
  EXPECT_GT(table.changes(), changes);
}

TEST_F(NodeTableTest, MalformedFramesAreCountedForTheirSource) {
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::UnknownTlv;
  bad.found = 40;
  bad.frame.source = NodeMac(9);
  table.Malformed(bad, eth1, kSecond, events);
  bad.status = beaconwatch::DecodeStatus::NoEnd;
  table.Malformed(bad, eth1, 2 * kSecond, events);
  EXPECT_EQ(table.size(), 0u);  // a malformed frame makes no node
  const auto* source = table.MalformedFrom(NodeMac(9));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->frames, 2u);
  EXPECT_EQ(source->lastResult.status, beaconwatch::DecodeStatus::NoEnd);
  ASSERT_EQ(Count(EventKind::Malformed), 2u);
  EXPECT_EQ(table.LanName(events[0].lan), "eth1");
}

TEST_F(BoundedTable, TheSourceOfMalformedFramesHeardLongestAgoGoesFirst) {
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::NoEnd;
  const auto mac = [](uint32_t n) { return Mac{0x02, 0xBA, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; };
  const auto from = [&](uint32_t n, Micros at) {
    bad.frame.source = mac(n);
    table.Malformed(bad, eth1, at, events);
  };
  from(1, 1 * kSecond);
  from(2, 2 * kSecond);
  from(3, 3 * kSecond);
  from(1, 4 * kSecond);  // 1 heard again: 2 is now the one heard longest ago
  from(4, 5 * kSecond);
  EXPECT_EQ(table.MalformedSources().size(), 3u);
  EXPECT_EQ(table.MalformedFrom(mac(2)), nullptr);
  ASSERT_NE(table.MalformedFrom(mac(1)), nullptr);
  EXPECT_EQ(table.MalformedFrom(mac(1))->frames, 2u);
  // A flood of new sources: the table stays bounded, the newest stay.
  for (uint32_t n = 100; n < 1100; ++n) from(n, static_cast<Micros>(n) * kSecond);
  const auto sources = table.MalformedSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0]->source, mac(1097));
  EXPECT_EQ(sources[2]->source, mac(1099));
}

}  // namespace

namespace {

using beaconwatch::Counter;

// A pair whose interfaces are known: eth1 is LAN A, eth2 LAN B.
class PairTableTest : public testing::Test {
 protected:
  PairTableTest() {
    eth1 = table.AddInterface("eth1", 'A');
    eth2 = table.AddInterface("eth2", 'B');
  }
  void Hear(const DecodedFrame& frame, uint8_t interface, Micros at) { table.Heard(frame, interface, at, events); }
  size_t Count(EventKind kind) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  const beaconwatch::Node& Row(const Mac& mac) {
    const beaconwatch::Node* node = table.Find(mac);
    if (node == nullptr) throw std::runtime_error("no such node");
    return *node;
  }

  NodeTable table;
  uint8_t eth1 = 0, eth2 = 0;
  std::vector<Event> events;
};

// Where the ports of node 1 are plugged: the interface each copy (trailer A,
// trailer B) comes in on, or 0xFF for a copy that does not come at all.
TEST_F(PairTableTest, TheLanAFrameCameInOnIsAFactAndItsTrailerAClaim) {
  const struct {
    const char* name;
    uint8_t copyA, copyB;  // 0: eth1 (LAN A), 1: eth2 (LAN B), 2: neither
    uint64_t wrongOnA, wrongOnB;
    size_t lans;
    uint64_t heardBoth;
  } cases[] = {
      {"wired right", 0, 1, 0, 0, 2, 20},
      {"both ports on LAN A", 0, 0, 20, 0, 1, 0},
      {"cross-wired", 1, 0, 20, 20, 2, 20},
      {"port B on LAN A, port A unplugged", 2, 0, 20, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable t;
    const uint8_t interfaces[] = {t.AddInterface("eth1", 'A'), t.AddInterface("eth2", 'B')};
    std::vector<Event> out;
    for (uint16_t n = 1; n <= 20 + beaconwatch::kReorderWindow; ++n) {
      const Micros at = n * 2 * kSecond;
      if (c.copyA < 2) t.Heard(Frame(1, n, 'A'), interfaces[c.copyA], at, out);
      if (c.copyB < 2) t.Heard(Frame(1, n, 'B'), interfaces[c.copyB], at + 300, out);
    }
    const beaconwatch::Node& node = *t.Find(NodeMac(1));
    ASSERT_EQ(node.lans.size(), c.lans);
    uint64_t wrong[2] = {0, 0};
    for (const auto& lan : node.lans) wrong[lan.key.letter == 'A' ? 0 : 1] = lan.wrongLan;
    // Counted for every frame that came where its trailer does not say (the
    // last few not yet judged for their numbers, but counted all the same).
    EXPECT_EQ(wrong[0], c.wrongOnA == 0 ? 0 : c.wrongOnA + beaconwatch::kReorderWindow);
    EXPECT_EQ(wrong[1], c.wrongOnB == 0 ? 0 : c.wrongOnB + beaconwatch::kReorderWindow);
    const size_t said = static_cast<size_t>((c.wrongOnA != 0) + (c.wrongOnB != 0));
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Event& e) { return e.kind == EventKind::WrongLan; }),
              static_cast<std::ptrdiff_t>(said));
    // Two copies of a number on one LAN are the node's two ports, no repeat,
    // and teach no interval.
    EXPECT_EQ(node.repeats(), 0u);
    EXPECT_NEAR(static_cast<double>(node.meanInterval()), 2.0 * kSecond, 1000.0);
    EXPECT_EQ(node.heardBoth, c.heardBoth);
    EXPECT_EQ(beaconwatch::HasProblem(node, t), c.wrongOnA + c.wrongOnB != 0);
  }
}

TEST_F(PairTableTest, WrongLanIsSaidWithBothFactsAndNotWhereNothingTellsTheLan) {
  DecodedFrame b = Frame(1, 1, 'B');
  Hear(b, eth1, kSecond);
  ASSERT_EQ(Count(EventKind::WrongLan), 1u);
  const Event& said = events.back();
  EXPECT_EQ(said.kind, EventKind::WrongLan);
  EXPECT_EQ(said.lan.letter, 'A');
  EXPECT_EQ(said.claimed, 'B');
  EXPECT_EQ(said.interface, eth1);

  // An interface of no known LAN: the trailer is believed. An HSR tag names
  // the sending port, no LAN: both paths rightly come in on either port.
  const uint8_t unknown = table.AddInterface("eth3");
  DecodedFrame hsr = Frame(3, 1);
  hsr.hsrTagged = true;
  for (uint16_t n = 1; n <= 6; ++n) {
    Hear(Frame(2, n, 'A'), unknown, n * 2 * kSecond);
    Hear(Frame(2, n, 'B'), unknown, n * 2 * kSecond + 100);
    hsr.supSequence = n;
    for (const uint8_t path : {0, 1}) {
      hsr.hsrPath = path;
      Hear(hsr, eth1, n * 2 * kSecond + 200 + path);
    }
  }
  EXPECT_EQ(Count(EventKind::WrongLan), 1u);
  EXPECT_EQ(Row(NodeMac(2)).wrongLan(), 0u);
  EXPECT_EQ(Row(NodeMac(2)).lans.size(), 2u);
  EXPECT_EQ(Row(NodeMac(3)).wrongLan(), 0u);
  EXPECT_EQ(Row(NodeMac(3)).repeats(), 0u);
}

// An interface's LAN told anew while the table runs (a reload that names a
// second interface for a pair, or swaps the two): node 1's numbers 1-10
// before, 11-20 after, on eth1 and on eth2 (where eth2 is listened to),
// 15 missing on eth2. What was counted stays under the LAN it was counted
// on; the numbering goes on, judged on the LANs as they are now: nothing
// missed where nothing was listened to, no LAN left behind lagging.
TEST(InterfaceLanTest, ALanToldAnewTakesTheFramesFromThenOn) {
  const struct {
    const char* name;
    char before[2];  // eth1's LAN and eth2's ('-': eth2 not yet listened to)
    char after[2];
    std::map<std::string, uint64_t> frames;  // by the LAN's name
    uint64_t heardBoth;
  } cases[] = {
      {"a second interface for the pair", {0, '-'}, {'A', 'B'}, {{"eth1", 10}, {"A", 10}, {"B", 9}}, 5},
      {"the LANs told where none was", {0, 0}, {'A', 'B'}, {{"eth1", 10}, {"eth2", 10}, {"A", 10}, {"B", 9}}, 15},
      {"the two LANs swapped", {'A', 'B'}, {'B', 'A'}, {{"A", 19}, {"B", 20}}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable t;
    std::vector<Event> out;
    const uint8_t eth1 = t.AddInterface("eth1", c.before[0]);
    uint8_t eth2 = c.before[1] == '-' ? 0xFF : t.AddInterface("eth2", c.before[1]);
    const auto hear = [&](uint16_t first, uint16_t last) {
      for (uint16_t n = first; n <= last; ++n) {
        t.Heard(Frame(1, n), eth1, n * 2 * kSecond, out);
        if (eth2 != 0xFF && n != 15) t.Heard(Frame(1, n), eth2, n * 2 * kSecond + 300, out);
      }
    };
    hear(1, 10);
    if (eth2 == 0xFF) eth2 = t.AddInterface("eth2", c.after[1]);
    t.SetInterfaceLan(eth1, c.after[0]);
    t.SetInterfaceLan(eth2, c.after[1]);
    EXPECT_EQ(t.InterfaceLan(eth1), c.after[0]);
    EXPECT_EQ(t.InterfaceLan(eth2), c.after[1]);
    hear(11, 20);

    const beaconwatch::Node& node = *t.Find(NodeMac(1));
    std::map<std::string, uint64_t> frames;
    for (const auto& lan : node.lans) frames[t.LanName(lan.key)] = lan.frames;
    EXPECT_EQ(frames, c.frames);
    ASSERT_TRUE(node.pairKnown());
    for (int slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(t.LanName(node.lans[node.slotLan[slot]].key), std::string(1, slot == 0 ? 'A' : 'B'));
    }
    const auto& fedByEth2 = node.lans[node.slotLan[c.after[1] == 'A' ? 0 : 1]];
    EXPECT_EQ(fedByEth2.missed, 1u);  // 15, and none from before eth2 was listened to
    EXPECT_EQ(node.missedOne, 1u);
    EXPECT_EQ(node.heardBoth, c.heardBoth);
    EXPECT_EQ(node.lostBoth + node.missedUnknown, 0u);
    EXPECT_EQ(node.repeats() + node.restarts() + node.renumberings, 0u);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Event& e) { return e.kind == EventKind::LanLag; }), 0);
  }
}

// A RedBox announcing `vdans` nodes, each round its own frame then one per
// node, on both LANs; `shared`: one counter for all, else one per node.
// `drop`: a number lost on both LANs.
struct RedBoxRun {
  int vdans;
  bool shared;
  int rounds;
  int dropRound = -1;  // the round whose node `dropNode` is lost on both
  int dropNode = 0;
  // The Linux kernel's way: the RedBox's own frames from its ports' own
  // addresses (one per LAN), with no RedBox TLV; its nodes' from another.
  bool portAddresses = false;
  // Each LAN's copies of a round together, B's after all of A's.
  bool lanByLan = false;
};

std::vector<DecodedFrame> RedBoxFrames(const RedBoxRun& run, int round) {
  const Mac redBox = NodeMac(0xB0);
  std::vector<DecodedFrame> frames;
  for (int v = 0; v <= run.vdans; ++v) {
    DecodedFrame f = Frame(0xB0, 0);
    f.nodeTlv = 23;
    if (v > 0) {
      // The Linux kernel's way: the node's MAC in the node TLV, the RedBox
      // in TLV 30, sent from the RedBox's address; its own frame bare.
      f.macA = NodeMac(static_cast<uint8_t>(v));
      f.hasRedBox = true;
      f.redBox = redBox;
    }
    f.supSequence = run.shared ? static_cast<uint16_t>(round * (run.vdans + 1) + v + 1)
                               : static_cast<uint16_t>(1000 * v + round + 1);
    if (round == run.dropRound && v == run.dropNode) continue;
    frames.push_back(f);
  }
  return frames;
}

TEST_F(PairTableTest, ARedBoxsOneCounterIsJudgedOnceForTheRedBox) {
  const struct {
    const char* name;
    RedBoxRun run;
    Counter counter;
    uint64_t lostAtRedBox, lostAtNode3;
  } cases[] = {
      {"one counter for six nodes", {6, true, 100}, Counter::Shared, 0, 0},
      {"one counter, a number lost", {6, true, 100, 50, 3}, Counter::Shared, 1, 0},
      {"one counter for twenty nodes", {20, true, 40}, Counter::Shared, 0, 0},
      {"a counter per node", {6, false, 100}, Counter::Own, 0, 0},
      {"a counter per node, a number lost", {6, false, 100, 50, 3}, Counter::Own, 0, 1},
      {"not yet told", {6, true, 1}, Counter::Unsure, 0, 0},
      {"one counter, each LAN's copies a round apart", {6, true, 100, -1, 0, false, true}, Counter::Shared, 0, 0},
      {"one counter, a number lost, LAN by LAN", {6, true, 100, 50, 3, false, true}, Counter::Shared, 1, 0},
      {"one counter, the RedBox's own frames from its ports' addresses", {3, true, 100, -1, 0, true, false},
       Counter::Shared, 0, 0},
      {"one counter, own frames from its ports' addresses, LAN by LAN", {3, true, 100, -1, 0, true, true},
       Counter::Shared, 0, 0},
      // More nodes than a window holds a round of: not judged, and said so.
      {"one counter for thirty nodes", {30, true, 20}, Counter::Unsure, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable t;
    const uint8_t a = t.AddInterface("eth1", 'A'), b = t.AddInterface("eth2", 'B');
    std::vector<Event> out;
    for (int round = 0; round < c.run.rounds; ++round) {
      Micros at = round * 2 * kSecond;
      const std::vector<DecodedFrame> frames = RedBoxFrames(c.run, round);
      std::vector<std::tuple<Micros, int, DecodedFrame>> heard;  // in time order, as a capture has them
      for (int lan = 0; lan < 2; ++lan) {
        for (size_t i = 0; i < frames.size(); ++i) {
          DecodedFrame f = frames[i];
          if (c.run.portAddresses) {
            f.source = f.macA == NodeMac(0xB0) ? NodeMac(static_cast<uint8_t>(0xA0 + lan)) : NodeMac(0xC0);
            f.redBox = NodeMac(0xC0);
          }
          f.hasTrailer = true;
          f.trailerLan = lan == 0 ? 0xA : 0xB;
          // Copy by copy, B 100 us behind A; or all of A's first.
          const Micros when = c.run.lanByLan ? at + 1000 * static_cast<Micros>(i) + 500'000 * lan
                                             : at + 1000 * static_cast<Micros>(i) + 100 * lan;
          heard.emplace_back(when, lan, f);
        }
      }
      std::sort(heard.begin(), heard.end(), [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
      for (const auto& [when, lan, f] : heard) t.Heard(f, lan == 0 ? a : b, when, out);
    }
    const beaconwatch::Node& node3 = *t.Find(NodeMac(3));
    const beaconwatch::Node& redBox = *t.Find(NodeMac(0xB0));
    EXPECT_EQ(node3.counter, c.counter);
    if (c.counter == Counter::Shared) {
      EXPECT_EQ(node3.countedBy, NodeMac(0xB0));  // the RedBox's own row, where it is judged
      EXPECT_EQ(redBox.counter, Counter::Shared);
    }
    EXPECT_EQ(redBox.lostBoth, c.lostAtRedBox);
    EXPECT_EQ(node3.lostBoth, c.lostAtNode3);
    // No false loss anywhere: only the number dropped is missing.
    uint64_t missing = 0, renumbered = 0;
    for (const auto* row : t.Rows()) missing += row->missing(), renumbered += row->renumberings + row->restarts();
    EXPECT_EQ(missing, c.lostAtRedBox + c.lostAtNode3);
    EXPECT_EQ(renumbered, 0u);
  }
}

// Two senders under one node's MAC, told apart by what their frames show.
TEST_F(PairTableTest, TwoSendersUnderOneMacAreOneConflict) {
  const Mac redBox1 = NodeMac(0xB1), redBox2 = NodeMac(0xB2);
  const auto vdanOf = [&](const Mac& redBox, uint16_t n) {
    DecodedFrame f = Frame(0xB1, n);
    f.source = f.redBox = redBox;
    f.hasRedBox = true;
    f.macA = NodeMac(9);
    return f;
  };
  const struct {
    const char* name;
    // The frames of round i, each with the LAN it comes in on.
    std::function<std::vector<std::pair<DecodedFrame, char>>(uint16_t)> round;
    size_t conflicts;
    const char* why;
    uint64_t restarts = 0;  // where there is no conflict
  } cases[] = {
      {"two devices with one MAC, both LANs",
       [](uint16_t i) {
         return std::vector<std::pair<DecodedFrame, char>>{{Frame(9, 100 + i, 'A'), 'A'},
                                                           {Frame(9, 100 + i, 'B'), 'B'},
                                                           {Frame(9, 5000 + i, 'A'), 'A'},
                                                           {Frame(9, 5000 + i, 'B'), 'B'}};
       },
       1, "two-runs"},
      {"one node announced by two RedBoxes, the second on LAN A only",
       [&](uint16_t i) {
         DecodedFrame first = vdanOf(redBox1, 100 + i), second = vdanOf(redBox2, 7000 + i);
         return std::vector<std::pair<DecodedFrame, char>>{{first, 'A'}, {first, 'B'}, {second, 'A'}};
       },
       1, "two-redboxes"},
      {"a restart is no conflict",
       [](uint16_t i) {
         const uint16_t n = i < 20 ? 3000 + i : i - 19;
         return std::vector<std::pair<DecodedFrame, char>>{{Frame(9, n, 'A'), 'A'}, {Frame(9, n, 'B'), 'B'}};
       },
       0, "", 1},
      // A ring coupled to both LANs, a RedBox on each: one RedBox per LAN
      // is no two in turn.
      {"a ring coupled by a RedBox on each LAN",
       [&](uint16_t i) {
         return std::vector<std::pair<DecodedFrame, char>>{{vdanOf(redBox1, 100 + i), 'A'},
                                                           {vdanOf(redBox2, 100 + i), 'B'}};
       },
       0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable t;
    const uint8_t a = t.AddInterface("eth1", 'A'), b = t.AddInterface("eth2", 'B');
    std::vector<Event> out;
    for (uint16_t i = 0; i < 40; ++i) {
      Micros at = i * 2 * kSecond;
      for (const auto& [frame, lan] : c.round(i)) t.Heard(frame, lan == 'A' ? a : b, at += 1000, out);
    }
    std::vector<Event> conflicts;
    std::copy_if(out.begin(), out.end(), std::back_inserter(conflicts),
                 [](const Event& e) { return e.kind == EventKind::Conflict; });
    ASSERT_EQ(conflicts.size(), c.conflicts);
    const beaconwatch::Node& node = *t.Find(NodeMac(9));
    EXPECT_EQ(node.conflicts, c.conflicts);
    if (c.conflicts == 0) {
      EXPECT_EQ(node.restarts(), c.restarts);
      EXPECT_EQ(node.missing(), 0u);
      continue;
    }
    EXPECT_EQ(conflicts[0].why, c.why);
    // The conflict is the one finding: no restarts, renumberings or
    // numbers lost made up from the two senders' numbers.
    EXPECT_EQ(node.restarts() + node.renumberings, 0u);
    EXPECT_EQ(node.missing(), 0u);
    EXPECT_TRUE(beaconwatch::HasProblem(node, t));
  }
}

}  // namespace
