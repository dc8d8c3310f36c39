// SPDX-License-Identifier: Apache-2.0
// BeaconWatch as a program, on capture files the test writes: pcap and
// pcapng read alike, the events and the snapshot, the table, the exit
// statuses; and every kind of frame read field by field like Wireshark's
// dissectors read it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "sender/supervision_frame.h"
#include "tests/beaconwatch/watch_output.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testing_support::BinaryPath;
using testing_support::Bytes;
using testing_support::EndTlv;
using testing_support::FrameShape;
using testing_support::Mac;
using testing_support::MacTlv;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::TimedFrame;
using watch_output::Beacon;
using watch_output::Lines;
using watch_output::Of;

constexpr double kStart = 1'800'000'000.0;
const Mac kCardA = {0x02, 0xC0, 0, 0, 0, 0x0A};
const Mac kCardB = {0x02, 0xC0, 0, 0, 0, 0x0B};
const Mac kKernel = {0x02, 0x4B, 0, 0, 0, 0x01};
const Mac kBroken = {0x02, 0xBA, 0xD0, 0, 0, 0x01};

// Three nodes over 20 s: a PRP card that skips two numbers and one that is
// numbered from 1 again, a kernel PRP node on LAN A and B whose LAN B falls
// silent, and a sender of broken frames.
std::vector<TimedFrame> ScenarioFrames() {
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 10; ++i) {
    const double t = kStart + 2.0 * i;
    const int32_t a = i < 5 ? 100 + i : 102 + i;  // 104, then 107: 105 and 106 missing
    frames.push_back({t, Beacon(sender::FrameVariant::PRP, kCardA, a)});
    frames.push_back({t + 0.01, Beacon(sender::FrameVariant::HSR, kCardB, i < 6 ? 900 + i : i - 5)});
    frames.push_back({t + 0.02, testing_support::KernelPrpFrame(kKernel, static_cast<uint16_t>(i), 0xA, 7)});
    if (i < 4) frames.push_back({t + 0.021, testing_support::KernelPrpFrame(kKernel, static_cast<uint16_t>(i), 0xB, 7)});
  }
  FrameShape broken;
  broken.source = kBroken;
  broken.tlvs = {MacTlv(20, kBroken), MacTlv(40, kBroken), EndTlv()};
  frames.push_back({kStart + 5, BuildFrame(broken)});
  return frames;
}

TEST(BeaconWatchRead, PcapAndPcapngGiveTheSameEventsAndTable) {
  TempDir dir;
  // The LAN of frames without a trailer: the file's name in pcap, the
  // interface's in pcapng; the same name here for both.
  testing_support::Shell("mkdir " + dir / "ng");
  testing_support::WritePcap(dir / "s.pcap", ScenarioFrames());
  testing_support::WritePcapng(dir / "ng/s.pcap", ScenarioFrames(), {{"s.pcap"}, false, std::nullopt});
  const auto pcap = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "s.pcap", "--json"});
  const auto pcapng = RunProcess({BinaryPath("BeaconWatch"), "--json", "-r", dir / "ng/s.pcap"});
  ASSERT_EQ(pcap.exitStatus, 0) << pcap.err;
  ASSERT_EQ(pcapng.exitStatus, 0) << pcapng.err;
  EXPECT_EQ(pcap.out, pcapng.out);

  const auto lines = Lines(pcap.out);
  const auto heard = Of(lines, "heard");
  ASSERT_EQ(heard.size(), 3u);  // the kernel node on LAN A and B is one node
  const auto gaps = Of(lines, "gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["node"], "02:c0:00:00:00:0a");
  EXPECT_EQ(gaps[0]["from"], 104);
  EXPECT_EQ(gaps[0]["to"], 107);
  EXPECT_EQ(gaps[0]["missing"], 2);
  // The file's own time: when 107 was judged, kReorderWindow numbers later.
  EXPECT_DOUBLE_EQ(gaps[0]["time"].get<double>(), kStart + 18);
  const auto restarts = Of(lines, "restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["node"], "02:c0:00:00:00:0b");
  EXPECT_EQ(restarts[0]["from"], 905);
  EXPECT_EQ(restarts[0]["to"], 1);
  const auto lags = Of(lines, "lan-lag");
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0]["node"], "02:4b:00:00:00:01");
  EXPECT_EQ(lags[0]["lan"], "B");
  const auto malformed = Of(lines, "malformed");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_EQ(malformed[0]["source"], "02:ba:d0:00:00:01");
  EXPECT_EQ(malformed[0]["reason"], "unknown-tlv");
  EXPECT_EQ(malformed[0]["detail"], "unknown TLV 40");
  EXPECT_TRUE(Of(lines, "repeat").empty());

  // The last line: the table at the end of the file.
  const json& last = lines.back();
  ASSERT_EQ(last["event"], "snapshot");
  EXPECT_DOUBLE_EQ(last["time"].get<double>(), kStart + 18.02);
  std::map<std::string, json> nodes;
  for (const auto& node : last["nodes"]) nodes[node["mac"]] = node;
  ASSERT_EQ(nodes.size(), 3u);
  const json& a = nodes["02:c0:00:00:00:0a"];
  EXPECT_EQ(a["type"], "RedBox-PRP");
  EXPECT_EQ(a["destination"], "01:15:4e:00:01:00");
  EXPECT_EQ(a["frames"], 10);
  EXPECT_EQ(a["missing"], 2);
  EXPECT_EQ(a["state"], "alive");
  EXPECT_DOUBLE_EQ(a["interval"]["mean"].get<double>(), 2.0);
  EXPECT_EQ(a["lans"][0]["lan"], "s.pcap");
  EXPECT_EQ(a["lans"][0]["sequence"], 111);
  EXPECT_EQ(nodes["02:c0:00:00:00:0b"]["type"], "RedBox-HSR");
  EXPECT_EQ(nodes["02:c0:00:00:00:0b"]["restarts"], 1);
  const json& k = nodes["02:4b:00:00:00:01"];
  EXPECT_EQ(k["type"], "DANP");
  ASSERT_EQ(k["lans"].size(), 2u);
  EXPECT_EQ(k["lans"][0]["frames"], 10);
  EXPECT_EQ(k["lans"][1]["frames"], 4);
  EXPECT_EQ(k["lans"][1]["lagging"], true);
  EXPECT_EQ(k["repeats"], 0);  // the same number on A and B
  ASSERT_EQ(last["malformed"].size(), 1u);
  EXPECT_EQ(last["malformed"][0]["frames"], 1);
}

TEST(BeaconWatchRead, TheInterfacesOfAPcapngFileAreItsLans) {
  // tshark -i eth1 -i eth2 -w both.pcapng: a node without trailer heard on
  // both, every 2 s, 10 ms apart; eth2 falls silent after 10 s.
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 15; ++i) {
    const Bytes frame = Beacon(sender::FrameVariant::PRP, kCardA, i + 1);
    frames.push_back({kStart + 2.0 * i, frame, 0});
    if (i < 6) frames.push_back({kStart + 2.0 * i + 0.01, frame, 1});
  }
  TempDir dir;
  testing_support::WritePcapng(dir / "both.pcapng", frames, {{"eth1", "eth2"}, false, std::nullopt});
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "both.pcapng", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto lines = Lines(run.out);
  EXPECT_TRUE(Of(lines, "repeat").empty());  // the duplicate on the other LAN
  EXPECT_TRUE(Of(lines, "late").empty());
  EXPECT_TRUE(Of(lines, "back").empty());
  const auto lags = Of(lines, "lan-lag");
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0]["lan"], "eth2");
  const json& node = lines.back()["nodes"].at(0);
  EXPECT_EQ(node["interfaces"], json({"eth1", "eth2"}));
  ASSERT_EQ(node["lans"].size(), 2u);
  EXPECT_EQ(node["lans"][0]["lan"], "eth1");
  EXPECT_EQ(node["lans"][0]["frames"], 15);
  EXPECT_EQ(node["lans"][1]["lan"], "eth2");
  EXPECT_EQ(node["lans"][1]["frames"], 6);
  EXPECT_EQ(node["repeats"], 0);
  EXPECT_EQ(node["missing"], 0);
  EXPECT_DOUBLE_EQ(node["interval"]["mean"].get<double>(), 2.0);
}

TEST(BeaconWatchRead, PrintsTheTableAtTheEndAndStopsAtOnce) {
  TempDir dir;
  testing_support::WritePcap(dir / "s.pcap", ScenarioFrames());
  const auto table = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "s.pcap"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_NE(table.out.find("3 nodes: 3 alive, 0 late, 0 forgotten"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("02:c0:00:00:00:0a RedBox-PRP  s.pcap     10    2    -  0/0  2.0/2.0s 0.0s alive"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("malformed from 02:ba:d0:00:00:01 (1): unknown TLV 40"), std::string::npos);
  EXPECT_EQ(table.out.find("\x1b"), std::string::npos);  // no terminal codes in a file

  // A capture without a frame has no time to show.
  testing_support::WritePcapng(dir / "empty.pcapng", {});
  const auto empty = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "empty.pcapng"});
  ASSERT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out.substr(0, empty.out.find('\n')), "BeaconWatch empty.pcapng  no frame read");

  // --once: the file up to 7 s after its first frame, judged up to its
  // last frame before then; the gap at 10 s is not reached.
  const auto once = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "s.pcap", "--json", "--once", "7"});
  ASSERT_EQ(once.exitStatus, 0) << once.err;
  const auto lines = Lines(once.out);
  EXPECT_TRUE(Of(lines, "gap").empty());
  EXPECT_DOUBLE_EQ(lines.back()["time"].get<double>(), kStart + 6.021);
  EXPECT_EQ(lines.back()["nodes"][1]["mac"], "02:c0:00:00:00:0a");
  EXPECT_EQ(lines.back()["nodes"][1]["frames"], 4);
}

TEST(BeaconWatchRead, TimePassesWithTheFile) {
  // A node heard for 10 s, then silent while another talks on for 70 s:
  // late, then forgotten at the forget time given.
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 5; ++i) frames.push_back({kStart + 2.0 * i, Beacon(sender::FrameVariant::PRP, kCardA, i + 1)});
  for (int i = 5; i < 40; ++i) frames.push_back({kStart + 2.0 * i, Beacon(sender::FrameVariant::PRP, kCardB, i + 1)});
  TempDir dir;
  testing_support::WritePcap(dir / "t.pcap", frames);
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "t.pcap", "--json", "--forget", "30",
                               "--snapshot", "20"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto lines = Lines(run.out);
  const auto late = Of(lines, "late");
  const auto forgotten = Of(lines, "forgotten");
  ASSERT_EQ(late.size(), 1u);
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(late[0]["node"], "02:c0:00:00:00:0a");
  // When it happened, although the file says so only with its next frame.
  EXPECT_NEAR(late[0]["time"].get<double>(), kStart + 8 + 4, 1e-6);  // last frame at 8 s, every 2 s
  EXPECT_NEAR(forgotten[0]["time"].get<double>(), kStart + 8 + 30, 1e-6);
  // Snapshots every 20 s of the file's time, and one at its end.
  EXPECT_EQ(Of(lines, "snapshot").size(), 4u);
}

TEST(BeaconWatchRead, EventsComeInTheFilesTimeOrder) {
  // C heard once at 0 s (with no interval shown never late; forgotten at 60 s); A at 0, 2, 4 s
  // (late at 8 s); B every 2 s to 70 s, with a gap at 8.05 s, just after
  // another frame (of no interest) at 7.98 s.
  std::vector<TimedFrame> frames;
  frames.push_back({kStart + 7.98, Bytes(60, 0xFF)});
  frames.push_back({kStart, Beacon(sender::FrameVariant::PRP, kCardB, 900)});  // C's MAC stands for C
  for (int i = 0; i < 3; ++i) frames.push_back({kStart + 2.0 * i, Beacon(sender::FrameVariant::PRP, kCardA, i + 1)});
  for (int i = 0; i <= 35; ++i) {
    const double t = kStart + 2.0 * i + (i == 4 ? 0.05 : 0.0);
    frames.push_back({t, Beacon(sender::FrameVariant::PRP, kKernel, i < 4 ? i + 1 : i + 3)});
  }
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  TempDir dir;
  testing_support::WritePcap(dir / "o.pcap", frames);
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "o.pcap", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  double before = 0;
  std::vector<std::string> kinds;
  for (const auto& line : Lines(run.out)) {
    if (line["event"] == "snapshot") continue;
    kinds.push_back(line["event"]);
    EXPECT_GE(line["time"].get<double>(), before) << line.dump();
    before = line["time"].get<double>();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"heard", "heard", "heard", "late", "gap", "forgotten", "forgotten"}));
}

TEST(BeaconWatchRead, AnOutputThatCannotBeWrittenEndsIt) {
  TempDir dir;
  testing_support::WritePcap(dir / "s.pcap", ScenarioFrames());
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* outputFile;  // else a pipe whose reader has gone
    int status;
    std::string message;  // on standard error; empty: nothing there
  } cases[] = {
      {"JSON to a full disk", {"--json"}, "/dev/full", 3,
       "BeaconWatch: cannot write the output: No space left on device\n"},
      {"the table to a full disk", {}, "/dev/full", 3,
       "BeaconWatch: cannot write the output: No space left on device\n"},
      {"the help to a full disk", {"--help"}, "/dev/full", 3, "cannot write the output"},
      // Its LAN named, so that nothing at all is said.
      {"JSON to a reader that has gone", {"--json", "--lan", "A=s.pcap"}, nullptr, 0, ""},
      {"the help to a reader that has gone", {"--help"}, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {BinaryPath("BeaconWatch"), "--read", dir / "s.pcap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ProcessOptions output;
    output.outputFile = c.outputFile != nullptr ? c.outputFile : "";
    output.outputUnread = c.outputFile == nullptr;
    const auto r = RunProcess(argv, output);
    EXPECT_EQ(r.signal, 0);  // no death by SIGPIPE
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

TEST(BeaconWatchRead, SaysWhatIsWrongAndEndsWithItsStatus) {
  TempDir dir;
  {
    FILE* f = fopen((dir / "not-a-capture").c_str(), "w");
    fputs("hello\n", f);
    fclose(f);
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 2, "BeaconWatch: name at least one interface"},
      {{"--once", "soon", "eth1"}, 2, "BeaconWatch: invalid --once time 'soon'"},
      {{"--read"}, 2, "option --read needs a value"},
      {{"--read", dir / "missing.pcap"}, 1, "cannot read " + dir / "missing.pcap"},
      {{"--read", dir / "not-a-capture"}, 1, "cannot read"},
      {{"bw-nosuch0"}, 1, "BeaconWatch: cannot capture on bw-nosuch0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinaryPath("BeaconWatch")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = RunProcess({BinaryPath("BeaconWatch"), "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* option : {"--read", "--json", "--frames", "--once", "--forget", "--snapshot", "--max-nodes"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // The project's one version, that of every program and package.
  const auto version = RunProcess({BinaryPath("BeaconWatch"), "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "BeaconWatch " BEACONCAST_VERSION "\n");
}

}  // namespace

namespace judgement {

const Mac kNode = {0x02, 0x11, 0, 0, 0, 0x01};
const Mac kPortB = {0x02, 0x11, 0, 0, 0, 0x02};
const Mac kImpostor = {0x02, 0x66, 0, 0, 0, 0x66};

// A PRP node's frame on LAN A or B (trailer), from `source`.
Bytes Prp(uint16_t n, uint8_t lan, const Mac& source = kNode, std::vector<uint16_t> vlans = {},
          std::optional<uint16_t> trailerSize = std::nullopt) {
  FrameShape shape;
  shape.source = source;
  shape.sequence = n;
  shape.vlans = std::move(vlans);
  shape.tlvs = {MacTlv(20, kNode), EndTlv()};
  shape.trailer = testing_support::PrpTrailer{n, lan, trailerSize};
  return BuildFrame(shape);
}

// An HSR node's frame on path A or B.
Bytes Hsr(uint16_t n, uint16_t path) {
  FrameShape shape;
  shape.source = kNode;
  shape.sequence = n;
  shape.hsrPath = path;
  shape.tlvs = {MacTlv(23, kNode), EndTlv()};
  return BuildFrame(shape);
}

// Frames of both LANs every `every` seconds, B `skew` after A; `numbers`
// gives the node's numbers, `onB` whether B carries the i-th.
std::vector<TimedFrame> BothLans(const std::vector<uint16_t>& numbers, double every = 2, double skew = 0.01,
                                 const std::function<bool(size_t)>& onB = [](size_t) { return true; }) {
  std::vector<TimedFrame> frames;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const double t = kStart + every * static_cast<double>(i);
    frames.push_back({t, Prp(numbers[i], 0xA)});
    if (onB(i)) frames.push_back({t + skew, Prp(numbers[i], 0xB)});
  }
  return frames;
}

std::vector<uint16_t> Count(uint16_t from, uint16_t to) {
  std::vector<uint16_t> numbers;
  for (uint32_t n = from; n <= to; ++n) numbers.push_back(static_cast<uint16_t>(n));
  return numbers;
}

struct Outcome {
  // Mutable: a field that is not there reads as null (a const json would
  // not allow the look-up).
  mutable std::vector<json> lines;
  mutable json node;  // the node in the last snapshot
  size_t Events(const std::string& kind) const { return Of(lines, kind).size(); }
  json First(const std::string& kind) const {
    const auto all = Of(lines, kind);
    return all.empty() ? json::object() : all[0];
  }
};

}  // namespace judgement

// One row per wrong result an engineer found in BeaconWatch's judgement,
// each a small capture made by hand.
TEST(BeaconWatchRead, JudgesRedundancyAsAnEngineerWould) {
  using namespace judgement;
  std::vector<TimedFrame> reordered;
  for (uint16_t n : {200, 202, 201, 203, 204, 205, 206, 207}) {
    reordered.push_back({kStart + 2.0 * static_cast<double>(reordered.size()), Prp(n, 0xA)});
  }
  std::vector<TimedFrame> twoSenders;
  for (int i = 0; i < 10; ++i) {
    twoSenders.push_back({kStart + 2.0 * i, Prp(static_cast<uint16_t>(100 + i), 0xA)});
    twoSenders.push_back({kStart + 2.0 * i + 1, Prp(static_cast<uint16_t>(30000 + i), 0xA, kImpostor)});
  }
  std::vector<TimedFrame> kernelPorts;
  for (uint16_t n = 1; n <= 8; ++n) {
    kernelPorts.push_back({kStart + 2.0 * n, Prp(n, 0xA)});
    kernelPorts.push_back({kStart + 2.0 * n + 0.01, Prp(n, 0xB, kPortB)});
  }
  std::vector<TimedFrame> vlanCounted;
  for (uint16_t n = 1; n <= 3; ++n) {
    // The trailer's size counts the VLAN tag: 52 where the frame gives 48.
    vlanCounted.push_back({kStart + 2.0 * n, Prp(n, 0xA, kNode, {7}, 52)});
  }
  std::vector<TimedFrame> cut = BothLans(Count(1, 6));
  for (auto& frame : cut) {
    frame.wireLength = frame.bytes.size();
    frame.bytes.resize(64);  // tcpdump -s 64: the trailer is gone
  }
  std::vector<TimedFrame> hsrSize;
  for (uint16_t n = 1; n <= 3; ++n) {
    Bytes frame = Hsr(n, 0);
    frame[15] = 30;  // the tag's size; the frame gives 46
    hsrSize.push_back({kStart + 2.0 * n, frame});
  }
  std::vector<TimedFrame> reboot = BothLans({42174, 42175, 42176});
  for (auto& frame : BothLans(Count(64511, 64516))) {
    frame.time += 36;  // half a minute to boot
    reboot.push_back(frame);
  }
  std::vector<TimedFrame> lanBack = BothLans(Count(1, 12), 2, 0.01, [](size_t i) { return i < 3 || i > 7; });

  const struct {
    const char* name;
    std::vector<TimedFrame> frames;
    std::vector<std::string> args;
    std::function<void(const judgement::Outcome&)> check;
  } cases[] = {
      {"10, 11, 12 then 30000 two seconds later is a renumbering", BothLans({10, 11, 12, 30000, 30001, 30002, 30003, 30004}),
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.Events("gap") + o.Events("lost"), 0u);
         ASSERT_EQ(o.Events("renumbering"), 1u);
         EXPECT_EQ(o.First("renumbering")["from"], 12);
         EXPECT_EQ(o.First("renumbering")["to"], 30000);
         EXPECT_EQ(o.node["missing"], 0);
         EXPECT_EQ(o.node["renumberings"], 1);
       }},
      {"a node that reboots and resumes higher loses nothing", reboot, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["missing"], 0);
         EXPECT_EQ(o.node["lost_both"], 0);
         EXPECT_EQ(o.Events("renumbering"), 1u);
       }},
      {"two senders claiming one node are a conflict with both addresses", twoSenders, {},
       [](const Outcome& o) {
         ASSERT_EQ(o.Events("conflict"), 1u);
         const json sources = o.First("conflict")["sources"];
         EXPECT_NE(std::find(sources.begin(), sources.end(), "02:11:00:00:00:01"), sources.end());
         EXPECT_NE(std::find(sources.begin(), sources.end(), "02:66:00:00:00:66"), sources.end());
         EXPECT_EQ(o.node["conflicts"], 1);
         EXPECT_EQ(o.node["missing"], 0);
         EXPECT_EQ(o.Events("repeat"), 0u);
       }},
      {"ports with their own addresses on A and B are no conflict", kernelPorts, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.Events("conflict"), 0u);
         EXPECT_EQ(o.node["conflicts"], 0);
         EXPECT_EQ(o.node["heard_both"], 4);
       }},
      {"one frame reordered is neither gap nor restart", reordered, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.Events("gap") + o.Events("restart") + o.Events("renumbering"), 0u);
         EXPECT_EQ(o.node["missing"], 0);
         EXPECT_EQ(o.node["restarts"], 0);
       }},
      {"5 never sent and 8 lost on B only: one lost, one missed",
       BothLans({1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 2, 0.01, [](size_t i) { return i != 6; }), {},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["lost_both"], 1);
         EXPECT_EQ(o.node["missed_one"], 1);
         EXPECT_EQ(o.node["missing"], 1);
         EXPECT_EQ(o.node["redundancy"], "judged");
         EXPECT_EQ(o.node["lans"][0]["missed"], 1);
         EXPECT_EQ(o.node["lans"][1]["missed"], 2);
         ASSERT_EQ(o.Events("lost"), 1u);
         EXPECT_EQ(o.First("lost")["missing"], 1);
       }},
      {"every 5 s, A and B 10 ms apart, for 35 s: neither late nor lagging", BothLans(Count(1, 8), 5), {},
       [](const Outcome& o) {
         EXPECT_EQ(o.Events("late") + o.Events("lan-lag"), 0u);
         EXPECT_EQ(o.node["state"], "alive");
       }},
      {"a lagging LAN that recovers says so", lanBack, {},
       [](const Outcome& o) {
         ASSERT_EQ(o.Events("lan-lag"), 1u);
         ASSERT_EQ(o.Events("lan-back"), 1u);
         EXPECT_EQ(o.First("lan-back")["lan"], "B");
         EXPECT_GT(o.First("lan-back")["time"].get<double>(), o.First("lan-lag")["time"].get<double>());
         EXPECT_EQ(o.node["lans"][1]["lagging"], false);
       }},
      {"a PRP trailer size that counts the VLAN tag: the node is there, flagged", vlanCounted, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["frames"], 3);
         EXPECT_EQ(o.node["size_flagged"], 3);
         EXPECT_EQ(o.Events("flagged"), 3u);
         EXPECT_EQ(o.First("flagged")["size"], 52);
         EXPECT_EQ(o.First("flagged")["expected"], 48);
         EXPECT_EQ(o.Events("malformed"), 0u);
       }},
      {"a capture cut at 64 bytes: the node is there, the cut said once", cut, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["frames"], 12);
         EXPECT_EQ(o.node["state"], "alive");
         EXPECT_EQ(o.node["repeats"], 0);
         EXPECT_EQ(o.Events("cut"), 1u);
         EXPECT_EQ(o.Events("malformed"), 0u);
         EXPECT_TRUE(o.lines.back()["malformed"].empty());
       }},
      {"an HSR tag's size is checked as a PRP trailer's is", hsrSize, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["frames"], 3);
         EXPECT_EQ(o.node["size_flagged"], 3);
         EXPECT_EQ(o.First("flagged")["reason"], "hsr-size");
       }},
      {"--once 100 on a 12 s capture invents no time past its end", BothLans(Count(1, 7)), {"--once", "100"},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["state"], "alive");
         EXPECT_LT(o.node["age"].get<double>(), 0.1);
         EXPECT_EQ(o.Events("forgotten") + o.Events("late"), 0u);
       }},
      {"--once 0 on a file is its end", BothLans(Count(1, 7)), {"--once", "0"},
       [](const Outcome& o) {
         EXPECT_EQ(o.node["frames"], 14);
         EXPECT_EQ(o.node["state"], "alive");
       }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = c.frames;
    std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    testing_support::WritePcap(dir / "j.pcap", frames);
    std::vector<std::string> args = {BinaryPath("BeaconWatch"), "--read", dir / "j.pcap", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(args);
    // Each row on its own: one that fails leaves the others to run.
    if (run.exitStatus != 0 || run.out.empty()) {
      ADD_FAILURE() << "exit status " << run.exitStatus << ": " << run.err;
      continue;
    }
    Outcome outcome;
    outcome.lines = Lines(run.out);
    if (outcome.lines.back()["nodes"].size() != 1) {
      ADD_FAILURE() << "not one node: " << outcome.lines.back().dump();
      continue;
    }
    outcome.node = outcome.lines.back()["nodes"][0];
    c.check(outcome);
  }

  // The table says so too: the cut once, for the capture; the sizes for the node.
  testing_support::WritePcap(dir / "cut.pcap", cut);
  const auto table = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "cut.pcap"});
  EXPECT_NE(table.out.find("capture of cut.pcap cuts frames short"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("malformed"), std::string::npos) << table.out;
  testing_support::WritePcap(dir / "vlan.pcap", vlanCounted);
  const auto flagged = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "vlan.pcap"});
  EXPECT_NE(flagged.out.find("size flagged for 02:11:00:00:00:01 (3)"), std::string::npos) << flagged.out;
}

namespace {

// Ten nodes every 2 s for 120 s, read back from capture files with their
// own clocks: a LAN cut is one lan-down in the file's time, its return one
// lan-up; a file that ends early is no LAN down; a LAN of which a file
// holds no frame at all is down from the start.
TEST(BeaconWatchRead, ALanCutInTheFilesIsOneEvent) {
  const auto frames = [](bool (*carried)(int t), uint32_t interface) {
    std::vector<TimedFrame> out;
    for (int t = 0; t <= 120; t += 2) {
      if (!carried(t)) continue;
      for (uint8_t n = 1; n <= 10; ++n) {
        out.push_back({kStart + t + n * 0.01, Beacon(sender::FrameVariant::PRP, {0x02, 0xC0, 0, 0, 1, n}, t / 2 + 1),
                       interface});
      }
    }
    return out;
  };
  TempDir dir;
  testing_support::WritePcap(dir / "a.pcap", frames([](int) { return true; }, 0));
  testing_support::WritePcap(dir / "b-cut.pcap", frames([](int t) { return t < 40 || t >= 80; }, 0));
  testing_support::WritePcap(dir / "b-ends.pcap", frames([](int t) { return t < 40; }, 0));
  // A capture of a LAN whose switch is dead: the host's own ARP requests.
  std::vector<TimedFrame> arp;
  for (int t = 0; t <= 120; t += 30) {
    Bytes request(60, 0);
    std::fill_n(request.begin(), 6, 0xFF);
    request[6] = 0x02;
    request[12] = 0x08;
    request[13] = 0x06;
    arp.push_back({kStart + t, request});
  }
  testing_support::WritePcap(dir / "b-dead.pcap", arp);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::pair<double, double>>> said;  // event and its time's range
    const char* bAtTheEnd;
  } cases[] = {
      {"LAN B cut from 40 s to 80 s", {"-r", dir / "a.pcap", "-r", dir / "b-cut.pcap"},
       {{"lan-down", {40, 52}}, {"lan-up", {80, 84}}}, "up"},
      {"LAN B's file ends at 40 s", {"-r", dir / "a.pcap", "-r", dir / "b-ends.pcap"}, {}, "unknown"},
      {"LAN B dead from the start", {"-r", dir / "a.pcap", "-r", dir / "b-dead.pcap"}, {{"lan-down", {10, 12}}},
       "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {BinaryPath("BeaconWatch"), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(args);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = Lines(run.out);
    std::vector<json> said;
    for (const auto& line : lines) {
      if (line["event"] == "lan-down" || line["event"] == "lan-up") said.push_back(line);
    }
    ASSERT_EQ(said.size(), c.said.size()) << run.out;
    for (size_t i = 0; i < said.size(); ++i) {
      EXPECT_EQ(said[i]["event"], c.said[i].first);
      EXPECT_EQ(said[i]["lan"], "B");
      const double at = said[i]["time"].get<double>() - kStart;
      EXPECT_GE(at, c.said[i].second.first);
      EXPECT_LE(at, c.said[i].second.second);
    }
    EXPECT_EQ(lines.back()["lan_judgement"]["B"]["state"], c.bAtTheEnd);
    EXPECT_EQ(lines.back()["lan_judgement"]["A"]["state"], "up");
  }
}

}  // namespace
