// BeaconWatch as a program, on capture files the test writes: pcap and
// pcapng read alike, the events and the snapshot, the table, the exit
// statuses; and every kind of frame read field by field like Wireshark's
// dissectors read it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <sstream>

#include "sender/supervision_frame.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/beaconwatch/watch_output.h"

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
  EXPECT_DOUBLE_EQ(gaps[0]["time"].get<double>(), kStart + 10);  // the file's own time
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
  EXPECT_NE(table.out.find("02:c0:00:00:00:0a RedBox-PRP  s.pcap     10   111    2 0/0  2.0/2.0s 0.0s alive"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("malformed from 02:ba:d0:00:00:01 (1): unknown TLV 40"), std::string::npos);
  EXPECT_EQ(table.out.find("\x1b"), std::string::npos);  // no terminal codes in a file

  // A capture without a frame has no time to show.
  testing_support::WritePcapng(dir / "empty.pcapng", {});
  const auto empty = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "empty.pcapng"});
  ASSERT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out.substr(0, empty.out.find('\n')), "BeaconWatch empty.pcapng  no frame read");

  // --once: the file up to 7 s after its first frame; the gap at 10 s is not reached.
  const auto once = RunProcess({BinaryPath("BeaconWatch"), "--read", dir / "s.pcap", "--json", "--once", "7"});
  ASSERT_EQ(once.exitStatus, 0) << once.err;
  const auto lines = Lines(once.out);
  EXPECT_TRUE(Of(lines, "gap").empty());
  EXPECT_DOUBLE_EQ(lines.back()["time"].get<double>(), kStart + 7);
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
  // C heard once at 0 s (late at 4 s, forgotten at 60 s); A at 0, 2, 4 s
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
  EXPECT_EQ(kinds, (std::vector<std::string>{"heard", "heard", "heard", "late", "late", "gap", "forgotten",
                                              "forgotten"}));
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
      {"JSON to a reader that has gone", {"--json"}, nullptr, 0, ""},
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
}

}  // namespace
