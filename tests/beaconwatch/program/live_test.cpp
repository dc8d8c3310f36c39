// SPDX-License-Identifier: Apache-2.0
// BeaconWatch live on the test bed, listening on the far ends of the cards
// of a real BeaconCast: what it hears, across restarts of the sender, a
// sender that lost its numbers, a card taken down; and its table in a real
// terminal. Every wait is for a condition, with a generous deadline.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/sender_cards.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::BinaryPath;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TestBed;

constexpr auto kDeadline = testing_support::kHangLimit;
const auto& kCards = testing_support::SenderCards::kNames;

// The process's state letter in /proc ('T' once stopped), '\0' when gone.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// A PRP supervision frame of `node` from Ethernet source `source`,
// numbered `number` in the frame and its trailer, the trailer saying LAN
// `lan` (0xA or 0xB); with a RedBox TLV naming `redbox` when one is given.
testing_support::Bytes PrpFrame(const testing_support::Mac& source, const testing_support::Mac& node,
                                uint16_t number, uint8_t lan,
                                const std::optional<testing_support::Mac>& redbox = std::nullopt) {
  testing_support::FrameShape shape;
  shape.source = source;
  shape.sequence = number;
  shape.tlvs = {testing_support::MacTlv(20, node)};
  if (redbox) shape.tlvs.push_back(testing_support::MacTlv(30, *redbox));
  shape.tlvs.push_back(testing_support::EndTlv());
  shape.trailer = testing_support::PrpTrailer{number, lan, std::nullopt};
  return testing_support::BuildFrame(shape);
}

class BeaconWatchLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
    cards = std::make_unique<testing_support::SenderCards>(*bed, temp.path());
    for (const char* card : kCards) {
      macs[card] = cards->mac(card);
      wire[card] = std::make_unique<testing_support::FrameCapture>(bed->peer(), TestBed::PeerOf(card));
    }
  }

  std::unique_ptr<Process> StartSender() { return cards->StartSender(); }

  // BeaconWatch on the peers (the first named is LAN A, the second B),
  // JSON, a snapshot every 0.2 s; returns once its first snapshot shows
  // that it listens.
  void StartWatch(const std::vector<std::string>& interfaces = {"pc0", "pc1", "pc2"}) {
    ProcessOptions options;
    options.netns = bed->peer();
    std::vector<std::string> command = {BinaryPath("BeaconWatch"), "--json", "--snapshot", "0.2", "--forget", "8"};
    command.insert(command.end(), interfaces.begin(), interfaces.end());
    watch = std::make_unique<Process>(command, options);
    ASSERT_TRUE(watch->WaitForOutput("\"event\":\"snapshot\"", kDeadline)) << watch->Output();
  }

  // Its whole lines so far (a line being written is left for later).
  std::vector<json> Lines() {
    std::vector<json> lines;
    std::string output = watch->Output();
    output.erase(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
  }
  std::vector<json> Events(const std::string& kind, size_t from = 0) {
    std::vector<json> found;
    const auto lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i]["event"] == kind) found.push_back(lines[i]);
    }
    return found;
  }
  // Waits until the newest snapshot (later than line `from`) satisfies `ok`.
  json WaitForSnapshot(const std::function<bool(std::map<std::string, json>&)>& ok, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = Lines();
      for (size_t i = lines.size(); i-- > from;) {
        if (lines[i]["event"] != "snapshot") continue;
        std::map<std::string, json> nodes;
        for (const auto& node : lines[i]["nodes"]) nodes[node["mac"]] = node;
        if (ok(nodes)) return lines[i];
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no such snapshot in time:\n" << watch->Output();
    return json();
  }
  static uint64_t Frames(std::map<std::string, json>& nodes, const std::string& mac) {
    return nodes.count(mac) ? nodes[mac]["frames"].get<uint64_t>() : 0;
  }
  int Stored(int card) {
    std::ifstream in(temp / ("TandixSequenceNr" + std::to_string(card) + ".ini"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SeqNr=", 0) == 0) return std::stoi(line.substr(6));
    }
    return -1;
  }
  // The number of the newest frame on a card's wire so far (-1: none yet).
  int LastOnWire(const char* card) {
    testing_support::CapturedFrame frame;
    while (wire[card]->Next(frame, 0)) lastOnWire[card] = static_cast<int>(testing_support::FrameSequence(frame.bytes));
    return lastOnWire.count(card) ? lastOnWire[card] : -1;
  }
  // Stops the sender in its pause, once BeaconWatch has heard every card's
  // last frame: the sender is frozen, and killed only when every card's
  // file holds the number of the card's last frame on the wire (else it
  // goes on and is frozen again a moment later). The restart then sends
  // each card's next number, neither a repeat nor a gap, however long the
  // test took to get here.
  void StopSenderInItsPause(std::unique_ptr<Process>& sender) {
    WaitForSnapshot([&](auto& nodes) {
      for (const char* card : kCards) {
        const std::string mac = macs[card];
        if (!nodes.count(mac) || nodes[mac]["lans"][0]["sequence"] != LastOnWire(card)) return false;
      }
      return true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      kill(sender->pid(), SIGSTOP);
      while (StateOf(sender->pid()) != 'T') {
        ASSERT_TRUE(sender->Running());
        std::this_thread::sleep_for(1ms);
      }
      bool stored = true;
      for (int card = 0; card < 3; ++card) stored = stored && LastOnWire(kCards[card]) == Stored(card) % 65536;
      if (stored) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the files never held the last frames' numbers";
      kill(sender->pid(), SIGCONT);
      std::this_thread::sleep_for(50ms);
    }
    sender->Stop(SIGKILL);
  }

  std::unique_ptr<TestBed> bed;
  testing_support::TempDir temp;
  std::unique_ptr<testing_support::SenderCards> cards;
  std::map<std::string, std::string> macs;
  // Each card's far end as the test itself hears it, and its newest number.
  std::map<std::string, std::unique_ptr<testing_support::FrameCapture>> wire;
  std::map<std::string, int> lastOnWire;
  std::unique_ptr<Process> watch;
};

TEST_F(BeaconWatchLive, HearsTheCardsAcrossRestartsAndLosses) {
  StartWatch();
  auto sender = StartSender();
  // Three nodes, with their MACs, types and LANs, every number in order.
  auto seen = WaitForSnapshot([&](auto& nodes) {
    for (const char* card : kCards) {
      if (Frames(nodes, macs[card]) < 3) return false;
    }
    return true;
  });
  std::map<std::string, json> nodes;
  for (const auto& node : seen["nodes"]) nodes[node["mac"]] = node;
  ASSERT_EQ(nodes.size(), 3u) << seen.dump(1);
  const struct {
    const char* card;
    const char* type;
  } expected[] = {{"c0", "RedBox-PRP"}, {"c1", "RedBox-PRP"}, {"c2", "RedBox-HSR"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.card);
    const json& node = nodes[macs[e.card]];
    EXPECT_EQ(node["type"], e.type);
    EXPECT_EQ(node["redbox"], macs[e.card]);
    EXPECT_EQ(node["interfaces"], json::array({std::string("p") + e.card}));
    EXPECT_EQ(node["missing"], 0);
    EXPECT_EQ(node["repeats"], 0);
    EXPECT_EQ(node["restarts"], 0);
    EXPECT_EQ(node["state"], "alive");
    // The sender pauses 2 s after each pass; how much longer a pass takes
    // is the machine's business, so only the floor is checked.
    EXPECT_GE(node["interval"]["mean"].get<double>(), 1.9);
  }
  EXPECT_EQ(Events("heard").size(), 3u);

  // Killed and started again: the numbering goes on where it stopped.
  ASSERT_NO_FATAL_FAILURE(StopSenderInItsPause(sender));
  size_t mark = Lines().size();
  std::map<std::string, uint64_t> before;
  for (const char* card : kCards) before[card] = Frames(nodes, macs[card]);
  sender = StartSender();
  seen = WaitForSnapshot(
      [&](auto& now) {
        for (const char* card : kCards) {
          if (Frames(now, macs[card]) < before[card] + 2) return false;
        }
        return true;
      },
      mark);
  for (const auto& node : seen["nodes"]) {
    EXPECT_EQ(node["missing"], 0) << node.dump();
    EXPECT_EQ(node["repeats"], 0) << node.dump();
    EXPECT_EQ(node["restarts"], 0) << node.dump();
  }
  EXPECT_TRUE(Events("gap").empty());
  EXPECT_TRUE(Events("restart").empty());
  EXPECT_EQ(Events("heard").size(), 3u);  // the same three nodes

  // Card 0 loses its sequence file: it starts from 1 again, a restart.
  ASSERT_NO_FATAL_FAILURE(StopSenderInItsPause(sender));
  ASSERT_EQ(unlink((temp / "TandixSequenceNr0.ini").c_str()), 0);
  mark = Lines().size();
  sender = StartSender();
  WaitForSnapshot([&](auto& now) { return now[macs["c0"]]["restarts"] == 1; }, mark);
  const auto restarts = Events("restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["node"], macs["c0"]);
  EXPECT_EQ(restarts[0]["to"], 1);
  EXPECT_TRUE(Events("gap").empty());

  // Card 2's number moved far forward while it was stopped (a file from
  // another machine): a renumbering, nothing counted missing.
  ASSERT_NO_FATAL_FAILURE(StopSenderInItsPause(sender));
  {
    const std::string path = temp / "TandixSequenceNr2.ini";
    std::ifstream in(path);
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) text << (line.rfind("SeqNr=", 0) == 0 ? "SeqNr=40000" : line) << '\n';
    in.close();
    std::ofstream(path) << text.str();
  }
  mark = Lines().size();
  sender = StartSender();
  const json renumbered = WaitForSnapshot([&](auto& now) { return now[macs["c2"]]["renumberings"] == 1; }, mark);
  const auto renumberings = Events("renumbering", mark);
  ASSERT_EQ(renumberings.size(), 1u);
  EXPECT_EQ(renumberings[0]["node"], macs["c2"]);
  EXPECT_GE(renumberings[0]["to"].get<int>(), 40000);
  EXPECT_TRUE(Events("gap").empty());
  for (const auto& node : renumbered["nodes"]) {
    if (node["mac"] == macs["c2"]) {
      EXPECT_EQ(node["missing"], 0);
    }
  }

  // Card 1 taken down: late, then forgotten after the forget time given.
  mark = Lines().size();
  bed->Ip("link set c1 down");
  WaitForSnapshot([&](auto& now) { return now[macs["c1"]]["state"] == "forgotten"; }, mark);
  // Card 1's events; on a loaded machine another card's pass may come late
  // too, which the table rightly says.
  const auto ofCard1 = [&](const std::vector<json>& events) {
    std::vector<json> kept;
    for (const auto& e : events) {
      if (e["node"] == macs["c1"]) kept.push_back(e);
    }
    return kept;
  };
  const auto late = ofCard1(Events("late", mark));
  const auto forgotten = ofCard1(Events("forgotten", mark));
  ASSERT_EQ(late.size(), 1u);
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_NEAR(forgotten[0]["time"].get<double>() - late[0]["time"].get<double>(), 8 - late[0]["age"].get<double>(),
              0.01);
  // The other cards send on: a snapshot shows them alive (one of them late
  // for a moment on a loaded machine is no fault, so the test waits).
  auto last = WaitForSnapshot(
      [&](auto& now) { return now[macs["c0"]]["state"] == "alive" && now[macs["c2"]]["state"] == "alive"; },
      Lines().size());
  for (const auto& node : last["nodes"]) {
    if (node["mac"] != macs["c1"]) {
      EXPECT_EQ(node["state"], "alive") << node.dump();
    }
  }
  sender->Stop(SIGKILL);
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// A PRP node on LAN A and B, sent frame by frame from the host side, its
// LAN A frames onto card 0 (pc0, the first interface named: LAN A), its
// LAN B frames onto card 1 (pc1, LAN B): its LAN B falls silent (lan-lag)
// and comes back (lan-back); then a second sender claims the node on LAN A
// (conflict, with both addresses). Every frame on the LAN its trailer names.
TEST_F(BeaconWatchLive, SaysWhenALanComesBackAndWhenTwoSendersClaimANode) {
  StartWatch();
  const testing_support::Mac node = {0x02, 0x77, 0, 0, 0, 0x01};
  const testing_support::Mac impostor = {0x02, 0x77, 0, 0, 0, 0x66};
  testing_support::FrameInjector lanA(bed->host(), "c0"), lanB(bed->host(), "c1");
  const auto send = [&](const testing_support::Mac& source, uint16_t number, uint8_t lan) {
    (lan == 0xA ? lanA : lanB).Send(PrpFrame(source, node, number, lan));
  };
  const std::string mac = testing_support::MacText(node.data());
  uint16_t number = 1;
  // Every 0.5 s on both LANs; then 12 frames on A alone: B is silent for
  // 6 s, more than 3 s and 2.5 intervals, whatever the machine's load.
  const auto pass = [&](bool onB) {
    send(node, number, 0xA);
    if (onB) send(node, number, 0xB);
    ++number;
    std::this_thread::sleep_for(500ms);
  };
  for (int i = 0; i < 6; ++i) pass(true);
  for (int i = 0; i < 12; ++i) pass(false);
  for (int i = 0; i < 3; ++i) pass(true);
  WaitForSnapshot([&](auto& nodes) { return nodes.count(mac) && nodes[mac]["lans"][1]["lagging"] == false; });
  const auto lags = Events("lan-lag");
  const auto backs = Events("lan-back");
  ASSERT_EQ(lags.size(), 1u) << watch->Output();
  ASSERT_EQ(backs.size(), 1u) << watch->Output();
  EXPECT_EQ(lags[0]["lan"], "B");
  EXPECT_EQ(backs[0]["lan"], "B");
  EXPECT_GT(backs[0]["behind"].get<double>(), 3.0);
  EXPECT_TRUE(Events("conflict").empty());

  // A second sender on LAN A, numbered its own way, frames interleaved.
  for (uint16_t i = 0; i < 4; ++i) {
    send(node, number++, 0xA);
    send(impostor, static_cast<uint16_t>(30000 + i), 0xA);
    std::this_thread::sleep_for(100ms);
  }
  WaitForSnapshot([&](auto& nodes) { return nodes.count(mac) && nodes[mac]["conflicts"] == 1; });
  const auto conflicts = Events("conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["node"], mac);
  EXPECT_EQ(conflicts[0]["lan"], "A");
  const json sources = conflicts[0]["sources"];
  EXPECT_NE(std::find(sources.begin(), sources.end(), mac), sources.end());
  EXPECT_NE(std::find(sources.begin(), sources.end(), testing_support::MacText(impostor.data())), sources.end());
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// A miswired node: both its ports on LAN A, so its frames with trailer A
// and those with trailer B all arrive on the LAN A interface. Beside it a
// node wired right. BeaconWatch listens on pc0 (LAN A) and pc1 (LAN B): the
// miswired node is counted on LAN A alone, with its trailer-B frames as
// wrong-LAN frames, and nothing on LAN B; the other node is whole on both.
TEST_F(BeaconWatchLive, ShowsANodeWithBothPortsOnOneLan) {
  StartWatch({"pc0", "pc1"});
  const testing_support::Mac miswired = {0x02, 0x77, 0, 0, 1, 0x01};
  const testing_support::Mac sound = {0x02, 0x77, 0, 0, 1, 0x02};
  const std::string miswiredMac = testing_support::MacText(miswired.data());
  const std::string soundMac = testing_support::MacText(sound.data());
  testing_support::FrameInjector lanA(bed->host(), "c0"), lanB(bed->host(), "c1");
  constexpr uint16_t kNumbers = 10;
  for (uint16_t number = 1; number <= kNumbers; ++number) {
    lanA.Send(PrpFrame(miswired, miswired, number, 0xA));
    lanA.Send(PrpFrame(miswired, miswired, number, 0xB));
    lanA.Send(PrpFrame(sound, sound, number, 0xA));
    lanB.Send(PrpFrame(sound, sound, number, 0xB));
    std::this_thread::sleep_for(200ms);
  }
  const json seen = WaitForSnapshot([&](auto& nodes) {
    return Frames(nodes, miswiredMac) == 2 * kNumbers && Frames(nodes, soundMac) == 2 * kNumbers;
  });
  std::map<std::string, json> nodes;
  for (const auto& node : seen["nodes"]) nodes[node["mac"]] = node;

  // Copies (as every json read below): a field not there reads as null.
  json bad = nodes[miswiredMac];
  EXPECT_EQ(bad["wrong_lan"], kNumbers) << bad.dump();
  EXPECT_EQ(bad["interfaces"], json::array({"pc0"})) << bad.dump();
  EXPECT_FALSE(bad.contains("lan_b")) << "not A,B: " << bad.dump();
  for (json lan : bad["lans"]) {
    // Every frame on LAN A, none on B.
    EXPECT_EQ(lan["lan"], "A") << bad.dump();
    EXPECT_EQ(lan["frames"], 2 * kNumbers) << bad.dump();
    EXPECT_EQ(lan["wrong_lan"], kNumbers) << bad.dump();
    EXPECT_EQ(lan["trailer"], "B") << bad.dump();
  }
  EXPECT_EQ(bad["heard_both"], 0) << bad.dump();
  EXPECT_EQ(bad["lost_both"], 0) << bad.dump();

  json good = nodes[soundMac];
  EXPECT_EQ(good["wrong_lan"], 0) << good.dump();
  EXPECT_EQ(good["lan_a"], "A") << good.dump();
  EXPECT_EQ(good["lan_b"], "B") << good.dump();
  EXPECT_EQ(good["missing"], 0) << good.dump();
  for (const auto& lan : good["lans"]) EXPECT_EQ(lan["frames"], kNumbers) << good.dump();

  // Said as an event for the miswired node alone, with both facts.
  const auto wrong = Events("wrong-lan");
  ASSERT_FALSE(wrong.empty()) << watch->Output();
  for (json event : wrong) {
    EXPECT_EQ(event["node"], miswiredMac) << event.dump();
    EXPECT_EQ(event["lan"], "A") << event.dump();
    EXPECT_EQ(event["interface"], "pc0") << event.dump();
    EXPECT_EQ(event["trailer"], "B") << event.dump();
  }
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// A RedBox that numbers its own frames and those of every node behind it
// from one counter, on both LANs: each proxied node's numbers step by the
// number of nodes, which is no loss. The RedBox's counter is judged once;
// nothing is lost, nothing restarts or renumbers, and each proxied node
// says whose counter numbers it.
TEST_F(BeaconWatchLive, JudgesARedBoxsOneCounterOnce) {
  StartWatch({"pc0", "pc1"});
  const testing_support::Mac redbox = {0x02, 0x77, 0, 0, 2, 0x00};
  std::vector<testing_support::Mac> behind;
  for (uint8_t i = 1; i <= 4; ++i) behind.push_back({0x02, 0x77, 0, 0, 2, i});
  testing_support::FrameInjector lanA(bed->host(), "c0"), lanB(bed->host(), "c1");
  uint16_t counter = 65530;  // across the wrap too
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Its own frame, then one for each node behind it.
    lanA.Send(PrpFrame(redbox, redbox, counter, 0xA, redbox));
    lanB.Send(PrpFrame(redbox, redbox, counter, 0xB, redbox));
    ++counter;
    for (const auto& node : behind) {
      lanA.Send(PrpFrame(redbox, node, counter, 0xA, redbox));
      lanB.Send(PrpFrame(redbox, node, counter, 0xB, redbox));
      ++counter;
    }
    // Its output read as it comes: a pipe left full would hold BeaconWatch
    // up in its writing, and the two LANs' frames would then be read late,
    // one capture's after the other's.
    watch->Output();
    std::this_thread::sleep_for(500ms);
  }
  const std::string redboxMac = testing_support::MacText(redbox.data());
  const json seen = WaitForSnapshot([&](auto& nodes) {
    if (Frames(nodes, redboxMac) != 2 * kRounds) return false;
    for (const auto& node : behind) {
      if (Frames(nodes, testing_support::MacText(node.data())) != 2 * kRounds) return false;
    }
    return true;
  });
  std::map<std::string, json> nodes;
  for (const auto& node : seen["nodes"]) nodes[node["mac"]] = node;
  ASSERT_EQ(nodes.size(), behind.size() + 1) << seen.dump(1);
  for (auto& [mac, node] : nodes) {
    SCOPED_TRACE(mac);
    EXPECT_EQ(node["redbox"], redboxMac) << node.dump();
    for (const char* count : {"missing", "lost_both", "missed_one", "missed_unknown", "restarts", "repeats",
                              "renumberings", "conflicts", "wrong_lan"}) {
      EXPECT_EQ(node[count], 0) << count << ": " << node.dump();
    }
    for (json lan : node["lans"]) EXPECT_EQ(lan["missed"], 0) << node.dump();
    if (mac != redboxMac) {
      EXPECT_EQ(node["type"], "VDAN-PRP") << node.dump();
      EXPECT_EQ(node["counter"], "shared") << node.dump();
      EXPECT_EQ(node["counted_by"], redboxMac) << node.dump();
    }
  }
  for (const char* kind : {"gap", "lost", "restart", "renumbering", "conflict", "repeat"}) {
    EXPECT_TRUE(Events(kind).empty()) << kind << ":\n" << watch->Output();
  }
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// -i any: every interface through one cooked capture, each frame with its
// interface and that interface's LAN as --lan names it (pc2, unnamed, has
// none); a frame heard on a port and on the interface over it (a bridge
// here, as hsr0 over its ports) counts once; frames this side sends out
// are no receptions.
TEST_F(BeaconWatchLive, ListensOnEveryInterfaceAtOnce) {
  bed->Ip("link add br0 type bridge", true);
  bed->Ip("link set " + TestBed::PeerOf("c2") + " master br0", true);
  bed->Ip("link set br0 up", true);
  ProcessOptions options;
  options.netns = bed->peer();
  watch = std::make_unique<Process>(
      std::vector<std::string>{BinaryPath("BeaconWatch"), "--json", "--snapshot", "0.2", "--lan", "A=pc0", "--lan",
                               "B=pc1", "-i", "any"},
      options);
  ASSERT_TRUE(watch->WaitForOutput("\"event\":\"snapshot\"", kDeadline)) << watch->Output();
  const testing_support::Mac twoLans = {0x02, 0x77, 0, 0, 0, 0x01}, bridged = {0x02, 0x77, 0, 0, 0, 0x02},
                             ours = {0x02, 0x77, 0, 0, 0, 0x03};
  testing_support::FrameInjector lanA(bed->host(), "c0"), lanB(bed->host(), "c1"), bridge(bed->host(), "c2"),
      own(bed->peer(), TestBed::PeerOf("c0"));
  constexpr uint16_t kFrames = 5;
  for (uint16_t n = 1; n <= kFrames; ++n) {
    lanA.Send(PrpFrame(twoLans, twoLans, n, 0xA));
    lanB.Send(PrpFrame(twoLans, twoLans, n, 0xB));
    bridge.Send(PrpFrame(bridged, bridged, n, 0xA));
    own.Send(PrpFrame(ours, ours, n, 0xA));
    std::this_thread::sleep_for(100ms);
  }
  const std::string two = testing_support::MacText(twoLans.data()), one = testing_support::MacText(bridged.data());
  const json snapshot = WaitForSnapshot([&](auto& nodes) {
    return Frames(nodes, two) == 2 * kFrames && Frames(nodes, one) == kFrames;
  });
  std::map<std::string, json> nodes;
  for (const auto& node : snapshot["nodes"]) nodes[node["mac"]] = node;
  EXPECT_EQ(nodes.count(testing_support::MacText(ours.data())), 0u) << snapshot.dump();
  std::map<std::string, json> lans;
  for (const auto& lan : snapshot["lans"]) lans[lan["interface"]] = lan["lan"];
  EXPECT_EQ(lans["pc0"], "A");
  EXPECT_EQ(lans["pc1"], "B");
  EXPECT_TRUE(lans["pc2"].is_null());
  EXPECT_EQ(lans.count("br0"), 0u) << snapshot.dump();
  // Still exact once more frames came than the table was waited for.
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  nodes.clear();
  std::istringstream lines(end.out);
  json last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = json::parse(line);
  }
  ASSERT_EQ(last["event"], "snapshot") << end.out;
  for (const auto& node : last["nodes"]) nodes[node["mac"]] = node;
  EXPECT_EQ(nodes[one]["frames"], kFrames);
  EXPECT_EQ(nodes[two]["frames"], 2 * kFrames);
}

// As an unprivileged user: CAP_NET_RAW is all that listening takes, and
// without it the reason is said and the exit status is 1.
TEST_F(BeaconWatchLive, ListensWithOnlyCapNetRaw) {
  if (testing_support::Shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not available";
  auto sender = StartSender();
  // Sending before BeaconWatch listens: its 5 s then hold two passes or more.
  ASSERT_EQ(wire["c0"]->Collect(1, kDeadline).size(), 1u);
  const auto run = [&](const std::string& caps) {
    ProcessOptions options;
    options.netns = bed->peer();
    return testing_support::RunProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all" + caps,
         "--ambient-caps=-all" + caps, "--bounding-set=-all" + caps, "--no-new-privs", "--",
         BinaryPath("BeaconWatch"), "--json", "--once", "5", "pc0"},
        options, kDeadline);
  };
  const auto with = run(",+net_raw");
  EXPECT_EQ(with.exitStatus, 0) << with.err;
  EXPECT_NE(with.out.find("\"mac\":\"" + macs["c0"] + "\""), std::string::npos) << with.out;
  const auto without = run("");
  EXPECT_EQ(without.exitStatus, 1);
  EXPECT_NE(without.err.find("BeaconWatch: cannot capture on pc0: "), std::string::npos) << without.err;
  EXPECT_EQ(without.out, "");
}

// The table as a person sees it: tmux runs BeaconWatch in an 80x24
// terminal; the screen holds one table, redrawn in place, 80 columns wide.
TEST_F(BeaconWatchLive, DrawsItsTableInARealTerminal) {
  if (testing_support::Shell("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  auto sender = StartSender();
  // A server of its own, its socket in the test's directory, gone with it.
  const std::string tmux = "tmux -S " + temp / "tmux.socket" + " ";
  ASSERT_EQ(testing_support::Shell(tmux + "new-session -d -s watch -x 80 -y 24 'ip netns exec " + bed->peer() + " " +
                                   BinaryPath("BeaconWatch") + " pc0 pc1 pc2'"),
            0);
  const auto screen = [&] {
    std::string text;
    FILE* pipe = popen((tmux + "capture-pane -p -t watch").c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (pipe != nullptr) pclose(pipe);
    return text;
  };
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = screen();
    if (shown.find("3 nodes: 3 alive") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::string first = shown;
  ASSERT_NE(first.find("3 nodes: 3 alive, 0 late, 0 forgotten"), std::string::npos) << first;
  // Redrawn in place: the clock in the title moves, the screen holds one table.
  std::string later;
  while (std::chrono::steady_clock::now() < deadline) {
    later = screen();
    if (later.substr(0, later.find('\n')) != first.substr(0, first.find('\n'))) break;
    std::this_thread::sleep_for(200ms);
  }
  testing_support::Shell(tmux + "kill-server");
  sender->Stop(SIGKILL);

  EXPECT_NE(later.substr(0, later.find('\n')), first.substr(0, first.find('\n'))) << later;
  std::istringstream lines(later);
  int headers = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.rfind("MAC ", 0) == 0) ++headers;
  }
  EXPECT_EQ(headers, 1) << later;
  EXPECT_EQ(later.rfind("BeaconWatch pc0 pc1 pc2", 0), 0u) << later;
  // Each card's row with its LAN: the first interface named is LAN A, the
  // second B; the third is a LAN of its own, shown by its name.
  const struct {
    const char* card;
    const char* row;
  } rows[] = {{"c0", " RedBox-PRP  A "}, {"c1", " RedBox-PRP  B "}, {"c2", " RedBox-HSR  pc2 "}};
  for (const auto& r : rows) EXPECT_NE(later.find(macs[r.card] + r.row), std::string::npos) << later;
}

}  // namespace
