// SPDX-License-Identifier: Apache-2.0
// BeaconWatch on the captures people make and with the habits of tcpdump:
// cooked captures, mixed link types, gzip, standard input, several files,
// streaming through a pipe; -c, -w, the node and VLAN filter, the views,
// the table's width and the messages that say what to do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "sender/supervision_frame.h"
#include "tests/beaconwatch/watch_output.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testing_support::BinaryPath;
using testing_support::Bytes;
using testing_support::CookedFrame;
using testing_support::Mac;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::TimedFrame;
using watch_output::Beacon;
using watch_output::Lines;
using watch_output::Of;

constexpr double kStart = 1'800'000'000.0;
constexpr int kLinkCooked = 113, kLinkCooked2 = 276, kLinkWifi = 105;
const Mac kKernel = {0x02, 0x4B, 0, 0, 0, 0x01};
const Mac kCard = {0x02, 0xC0, 0, 0, 0, 0x0A};

// A kernel PRP node on LAN A and B (its trailer says which), and a RedBox
// without a trailer heard on two interfaces (1 and 2), every 2 s for 10 s;
// the RedBox skips number 4.
std::vector<TimedFrame> Scenario() {
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 5; ++i) {
    const double t = kStart + 2.0 * i;
    frames.push_back({t, testing_support::KernelPrpFrame(kKernel, static_cast<uint16_t>(i), 0xA, 7), 1});
    frames.push_back({t + 0.001, testing_support::KernelPrpFrame(kKernel, static_cast<uint16_t>(i), 0xB, 7), 2});
    const Bytes card = Beacon(sender::FrameVariant::PRP, kCard, i < 3 ? i + 1 : i + 2);
    frames.push_back({t + 0.01, card, 1});
    frames.push_back({t + 0.011, card, 2});
  }
  return frames;
}

std::vector<TimedFrame> Cooked(std::vector<TimedFrame> frames, bool v2) {
  for (auto& f : frames) f.bytes = CookedFrame(f.bytes, v2, f.interface);
  return frames;
}

// What of the snapshot's nodes must not depend on how the frames were kept.
json Essence(const json& snapshot) {
  json nodes = json::array();
  for (const auto& n : snapshot["nodes"]) {
    json lans = json::array();
    for (const auto& lan : n["lans"]) lans.push_back(lan["frames"]);
    nodes.push_back({n["mac"], n["type"], n["frames"], n["missing"], n["repeats"], n["restarts"], lans});
  }
  return nodes;
}

TEST(BeaconWatchReach, EveryKindOfCaptureGivesTheSameTable) {
  TempDir dir;
  const auto frames = Scenario();
  std::vector<TimedFrame> onOne = frames;  // a classic pcap file has one interface
  testing_support::WritePcapng(dir / "eth.pcapng", frames, {{"eth0", "eth1", "eth2"}, false, std::nullopt});
  // tcpdump -i any -w: SLL2 with the kernel's interface index, SLL without.
  testing_support::WritePcap(dir / "any.pcap", Cooked(frames, true), kLinkCooked2);
  testing_support::WritePcap(dir / "old-any.pcap", Cooked(frames, false), kLinkCooked);
  testing_support::WriteBytes(dir / "any.pcap.gz", testing_support::Gzip(testing_support::ReadBytes(dir / "any.pcap")));
  testing_support::WriteBytes(dir / "gz-without-suffix",
                              testing_support::Gzip(testing_support::ReadBytes(dir / "eth.pcapng")));
  // One pcapng file whose interfaces are of three link types: Ethernet,
  // SLL2, and raw IP (none of ours; its frames are said to be skipped).
  std::vector<TimedFrame> mixed;
  for (const auto& f : frames) {
    mixed.push_back(f.interface == 1 ? TimedFrame{f.time, f.bytes, 0} : TimedFrame{f.time, CookedFrame(f.bytes, true, 2), 1});
  }
  mixed.push_back({kStart + 1, Bytes(40, 0x45), 2});
  testing_support::WritePcapng(dir / "mixed.pcapng", mixed, {{"eth1", "any", "wlan0"}, false, std::nullopt},
                               {1, kLinkCooked2, kLinkWifi});
  const auto reference = RunProcess({BinaryPath("BeaconWatch"), "--json", "-r", dir / "eth.pcapng"});
  ASSERT_EQ(reference.exitStatus, 0) << reference.err;
  const json expected = Essence(Lines(reference.out).back());
  ASSERT_EQ(expected.size(), 2u) << reference.out;
  const Bytes gz = testing_support::ReadBytes(dir / "any.pcap.gz");
  const std::string compressed(gz.begin(), gz.end());

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;  // on standard input
    std::vector<std::string> lans;  // of the RedBox, heard without a trailer
    const char* message;  // on standard error, else nothing
  } cases[] = {
      {"SLL2: its interfaces by index", {"-r", dir / "any.pcap"}, "", {"any.pcap#1", "any.pcap#2"}, nullptr},
      {"SLL: one interface, the duplicate a repeat", {"-r", dir / "old-any.pcap"}, "", {"old-any.pcap"}, nullptr},
      {"gzip by its magic", {"-r", dir / "any.pcap.gz"}, "", {"any.pcap.gz#1", "any.pcap.gz#2"}, nullptr},
      {"gzip without its suffix", {"-r", dir / "gz-without-suffix"}, "", {"eth1", "eth2"}, nullptr},
      {"standard input", {"-r", "-"}, compressed, {"stdin#1", "stdin#2"}, nullptr},
      {"mixed link types", {"-r", dir / "mixed.pcapng"}, "", {"eth1", "any#2"},
       "mixed.pcapng: 1 frame of interface wlan0 skipped: 802.11 (105), not Ethernet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {BinaryPath("BeaconWatch"), "--json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ProcessOptions options;
    options.input = c.input;
    const auto run = RunProcess(argv, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Each is one capture holding both LANs: that their LANs are not known
    // is said once, and nothing else but the message.
    const std::string unknown = "is not known: a PRP frame counts on the LAN its trailer names";
    const size_t said = std::count(run.err.begin(), run.err.end(), '\n');
    EXPECT_NE(run.err.find(unknown), std::string::npos) << run.err;
    if (c.message != nullptr) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(said, 2u) << run.err;
    } else {
      EXPECT_EQ(said, 1u) << run.err;
    }
    const json snapshot = Lines(run.out).back();
    std::map<std::string, json> nodes;
    for (const auto& n : snapshot["nodes"]) nodes[n["mac"]] = n;
    const json& card = nodes["02:c0:00:00:00:0a"];
    std::vector<std::string> lans;
    for (const auto& lan : card["lans"]) lans.push_back(lan["lan"]);
    EXPECT_EQ(lans, c.lans);
    const json& kernel = nodes["02:4b:00:00:00:01"];
    EXPECT_EQ(kernel["frames"], 10);
    EXPECT_EQ(kernel["lans"].size(), 2u);
    if (c.lans.size() == 2) {
      EXPECT_EQ(Essence(snapshot), expected);
    }
    if (std::string(c.what).find("SLL") == 0) {
      EXPECT_TRUE(kernel["destination"].is_null()) << "a cooked capture keeps no destination";
    }
  }
}

TEST(BeaconWatchReach, SeveralFilesAreReadTogetherInTimeOrder) {
  // One file per LAN, as two people capture them: the same node on both,
  // each file's interface named eth0. Merged, its numbering is continuous
  // and its frames on the other LAN are no repeats.
  TempDir dir;
  std::vector<TimedFrame> a, b;
  for (int i = 0; i < 6; ++i) {
    const Bytes frame = Beacon(sender::FrameVariant::PRP, kCard, i + 1);
    a.push_back({kStart + 2.0 * i, frame, 0});
    b.push_back({kStart + 2.0 * i + 0.01, frame, 0});
  }
  testing_support::WritePcapng(dir / "lan-a.pcapng", a, {{"eth0"}, false, std::nullopt});
  testing_support::WritePcapng(dir / "lan-b.pcapng", b, {{"eth0"}, false, std::nullopt});
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--json", "--frames", "-r", dir / "lan-a.pcapng", "-r",
                               dir / "lan-b.pcapng"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto lines = Lines(run.out);
  double before = 0;
  std::vector<std::string> interfaces;
  for (const auto& frame : Of(lines, "frame")) {
    EXPECT_GE(frame["time"].get<double>(), before);
    before = frame["time"].get<double>();
    interfaces.push_back(frame["interface"]);
  }
  ASSERT_EQ(interfaces.size(), 12u);
  EXPECT_EQ(interfaces[0], "eth0");
  EXPECT_EQ(interfaces[1], "lan-b.pcapng:eth0");  // each file's interfaces are its own LANs
  EXPECT_TRUE(Of(lines, "repeat").empty());
  EXPECT_TRUE(Of(lines, "gap").empty());
  const json& node = lines.back()["nodes"].at(0);
  EXPECT_EQ(node["lans"].size(), 2u);
  EXPECT_EQ(node["frames"], 12);

  // The same file twice, under another name: refused, not counted twice.
  const auto twice = RunProcess({BinaryPath("BeaconWatch"), "-r", dir / "lan-a.pcapng", "-r",
                                 dir.path() + "/./lan-a.pcapng"});
  EXPECT_EQ(twice.exitStatus, 1);
  EXPECT_NE(twice.err.find("is a file already named"), std::string::npos) << twice.err;
}

TEST(BeaconWatchReach, EventsStreamThroughAPipeAsTheyHappen) {
  // tcpdump -U -w - | BeaconWatch -r - --json: a capture that is still
  // being written. The writer keeps its end open; each event must come
  // out before the next frame goes in.
  TempDir dir;
  const std::string fifo = dir / "capture";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Bytes head = testing_support::PcapngBytes({}, {{"eth1"}, false, std::nullopt});
  const auto packet = [&](double time, const Bytes& frame) {
    const Bytes whole = testing_support::PcapngBytes({{time, frame, 0}}, {{"eth1"}, false, std::nullopt});
    return Bytes(whole.begin() + static_cast<long>(head.size()), whole.end());  // the packet block alone
  };
  for (const bool standardInput : {false, true}) {
    SCOPED_TRACE(standardInput ? "-r -" : "-r FIFO");
    std::vector<std::string> argv = {BinaryPath("BeaconWatch"), "--json", "-r", fifo};
    if (standardInput) argv = {"/bin/sh", "-c", "exec " + BinaryPath("BeaconWatch") + " --json -r - < " + fifo};
    testing_support::Process watch(argv);
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto send = [&](const Bytes& bytes) {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    send(head);
    send(packet(kStart, Beacon(sender::FrameVariant::PRP, kCard, 1)));
    EXPECT_TRUE(watch.WaitForOutput("\"event\":\"heard\"", testing_support::kHangLimit)) << watch.Output();
    send(packet(kStart + 2, Beacon(sender::FrameVariant::PRP, kKernel, 5)));
    EXPECT_TRUE(watch.WaitForOutput("\"node\":\"02:4b:00:00:00:01\"", testing_support::kHangLimit)) << watch.Output();
    close(fd);
    const auto end = watch.Wait(testing_support::kHangLimit);
    EXPECT_EQ(end.exitStatus, 0) << end.err;
    EXPECT_NE(end.out.find("\"event\":\"snapshot\""), std::string::npos);
  }
}

TEST(BeaconWatchReach, TheHabitsOfTcpdump) {
  // Three nodes: the card on VLAN 10, the kernel untagged, a third on VLAN
  // 20 that falls silent; 20 frames of each, one every 2 s.
  TempDir dir;
  const Mac third = {0x02, 0xC0, 0, 0, 0, 0x0C};
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 20; ++i) {
    testing_support::FrameShape tagged;
    tagged.source = kCard;
    tagged.vlans = {10};
    tagged.sequence = static_cast<uint16_t>(i);
    tagged.tlvs = {testing_support::MacTlv(20, kCard), testing_support::EndTlv()};
    frames.push_back({kStart + 2.0 * i, BuildFrame(tagged)});
    frames.push_back({kStart + 2.0 * i + 0.1, testing_support::KernelPrpFrame(kKernel, static_cast<uint16_t>(i), 0xA, 1)});
    if (i < 5) {
      tagged.source = third;
      tagged.vlans = {20};
      tagged.tlvs = {testing_support::MacTlv(23, third), testing_support::EndTlv()};
      frames.push_back({kStart + 2.0 * i + 0.2, BuildFrame(tagged)});
    }
    frames.push_back({kStart + 2.0 * i + 0.3, Bytes(60, 0xFF)});  // no supervision frame
  }
  testing_support::WritePcap(dir / "h.pcap", frames);
  const auto bw = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {BinaryPath("BeaconWatch"), "-r", dir / "h.pcap"});
    return RunProcess(args);
  };
  const auto nodesOf = [](const std::string& out) {
    std::vector<std::string> macs;
    const auto lines = Lines(out);
    for (const auto& n : lines.back()["nodes"]) macs.push_back(n["mac"]);
    return macs;
  };
  const std::string card = "02:c0:00:00:00:0a", kernel = "02:4b:00:00:00:01", silent = "02:c0:00:00:00:0c";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> nodes;
  } views[] = {
      {"all, by MAC", {}, {kernel, card, silent}},
      {"one node", {"--node", card}, {card}},
      {"two nodes", {"--node", silent, "--node", kernel}, {kernel, silent}},
      {"a VLAN", {"--vlan", "20"}, {silent}},
      {"untagged", {"--vlan", "0"}, {kernel}},
      {"problems only", {"--problems"}, {silent}},
      {"by age", {"--sort", "age"}, {silent, card, kernel}},
      {"by type, then MAC", {"--sort", "type"}, {silent, kernel, card}},
      {"the first 5 supervision frames", {"-c", "5"}, {kernel, card, silent}},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.what);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), v.args.begin(), v.args.end());
    const auto run = bw(args);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(nodesOf(run.out), v.nodes);
  }
  // -c counts supervision frames only: the fifth comes at 2.1 s.
  const auto counted = bw({"--json", "-c", "5"});
  EXPECT_DOUBLE_EQ(Lines(counted.out).back()["time"].get<double>(), kStart + 2.1);

  // -w keeps the supervision frames of the view, with the interface's name,
  // as a pcapng file that reads back to the same table.
  const auto kept = bw({"--json", "--vlan", "10", "-w", dir / "kept.pcapng"});
  ASSERT_EQ(kept.exitStatus, 0) << kept.err;
  const auto again = RunProcess({BinaryPath("BeaconWatch"), "--json", "-r", dir / "kept.pcapng"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(Essence(Lines(again.out).back()), Essence(Lines(kept.out).back()));
  EXPECT_EQ(Lines(again.out).back()["nodes"][0]["lans"][0]["lan"], "h.pcap");
  const auto tshark = RunProcess({"tshark", "-r", dir / "kept.pcapng", "-T", "fields", "-e", "frame.interface_name"});
  std::string names;
  for (int i = 0; i < 20; ++i) names += "h.pcap\n";
  if (tshark.exitStatus == 0) {
    EXPECT_EQ(tshark.out, names);
  }

  const auto version = RunProcess({BinaryPath("BeaconWatch"), "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("BeaconWatch ", 0), 0u) << version.out;
}

TEST(BeaconWatchReach, MessagesSayWhatToDo) {
  TempDir dir;
  testing_support::WritePcap(dir / "file.pcap", Scenario());
  testing_support::WriteBytes(dir / "empty.pcap", {});
  testing_support::WritePcap(dir / "raw.pcap", {{kStart, Bytes(40, 0x45)}}, kLinkWifi);
  testing_support::WriteBytes(dir / "cut.gz", [&] {
    Bytes gz = testing_support::Gzip(testing_support::ReadBytes(dir / "file.pcap"));
    gz.resize(gz.size() / 2);
    return gz;
  }());
  const auto cwd = dir.path();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    bool unprivileged = false;
  } cases[] = {
      {{"file.pcap"}, 1, "file.pcap is a file: to read it, give --read file.pcap"},
      {{"--read", "empty.pcap"}, 1, "cannot read empty.pcap: the file is empty"},
      {{"--read", "-"}, 1, "cannot read standard input: nothing came"},
      {{"--read", "raw.pcap"}, 1, "not a capture of Ethernet frames but of 802.11 (105)"},
      {{"--read", "cut.gz"}, 1, "cut.gz: the compressed data ends early"},
      {{"--read", "."}, 1, "cannot read .: it is a directory"},
      {{"eth9", "eth9"}, 2, "interface eth9 named twice"},
      // Without the right to capture (as nobody, where the test runs as root).
      {{"bw-nosuch0"}, 1, "Operation not permitted; listening needs the CAP_NET_RAW capability", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {BinaryPath("BeaconWatch")};
    if (c.unprivileged && geteuid() == 0) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ProcessOptions options;
    options.workingDirectory = cwd;
    const auto r = RunProcess(argv, options);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(BeaconWatchReach, FramesAreNumberedOverEveryInterface) {
  // As tshark numbers them: the frames of an interface that is no Ethernet
  // one count too, and a malformed event names its frame.
  TempDir dir;
  testing_support::FrameShape broken;
  broken.source = kCard;
  broken.tlvs = {testing_support::MacTlv(40, kCard), testing_support::EndTlv()};
  const std::vector<TimedFrame> frames = {
      {kStart, Bytes(40, 0x11), 1},
      {kStart + 1, Beacon(sender::FrameVariant::PRP, kCard, 1), 0},
      {kStart + 2, Bytes(40, 0x11), 1},
      {kStart + 3, BuildFrame(broken), 0},
  };
  testing_support::WritePcapng(dir / "n.pcapng", frames, {{"eth1", "wlan0"}, false, std::nullopt}, {1, kLinkWifi});
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--json", "--frames", "-r", dir / "n.pcapng"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(Of(lines, "frame").size(), 1u);
  EXPECT_EQ(Of(lines, "frame")[0]["frame"], 2);
  ASSERT_EQ(Of(lines, "malformed").size(), 1u);
  EXPECT_EQ(Of(lines, "malformed")[0]["frame"], 4);
  const auto tshark = RunProcess({"tshark", "-r", dir / "n.pcapng", "-Y", "hsr_prp_supervision", "-T", "fields", "-e",
                                  "frame.number"});
  if (tshark.exitStatus == 0) {
    EXPECT_EQ(tshark.out, "2\n4\n");
  }
}

TEST(BeaconWatchReach, TheTableUsesTheWidthItIsGiven) {
  // 30 PRP nodes on LAN A and B, one of them lagging, and 40 sources of
  // malformed frames; COLUMNS stands in for the terminal.
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 10; ++i) {
    for (uint8_t n = 1; n <= 30; ++n) {
      const Mac mac = {0x02, 0x4B, 0, 0, 0, n};
      frames.push_back({kStart + 2.0 * i, testing_support::KernelPrpFrame(mac, static_cast<uint16_t>(i), 0xA, 1)});
      if (n != 7 || i < 3) {
        frames.push_back({kStart + 2.0 * i + 0.001, testing_support::KernelPrpFrame(mac, static_cast<uint16_t>(i), 0xB, 1)});
      }
    }
  }
  for (uint8_t n = 1; n <= 40; ++n) {
    testing_support::FrameShape broken;
    broken.source = {0x02, 0xBA, 0xD0, 0, 0, n};
    broken.tlvs = {testing_support::MacTlv(40, broken.source), testing_support::EndTlv()};
    frames.push_back({kStart + 19, BuildFrame(broken)});
  }
  TempDir dir;
  testing_support::WritePcap(dir / "w.pcap", frames);
  const struct {
    const char* columns;
    size_t linesPerNode;  // at most
    const char* more;     // a line that says what was left out
  } cases[] = {
      {"60", 3, "more columns"},
      {"80", 3, nullptr},
      {"200", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    testing_support::ProcessOptions options;
    options.env["COLUMNS"] = c.columns;
    const auto run = RunProcess({BinaryPath("BeaconWatch"), "-r", dir / "w.pcap"}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::istringstream in(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t nodeLines = 0, malformed = 0;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), std::stoul(c.columns)) << line;
      if (line.rfind("02:4b:", 0) == 0 || line.rfind("  ", 0) == 0) ++nodeLines;
      if (line.rfind("malformed from", 0) == 0) ++malformed;
    }
    EXPECT_LE(nodeLines, 30 * c.linesPerNode);
    EXPECT_GE(nodeLines, 30u);
    EXPECT_EQ(malformed, 40u);  // not on a terminal: every one of them
    if (c.more != nullptr) {
      EXPECT_NE(run.out.find(c.more), std::string::npos) << run.out;
    }
    if (c.linesPerNode == 1) {
      // The LANs' own figures beside the node, the lagging one marked.
      EXPECT_NE(run.out.find("A 10 1.0s, B 3 15s"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(" lag\n"), std::string::npos) << run.out;
    }
  }
}

// The table in a real terminal of 60 and of 200 columns (tmux): it takes
// the terminal's width, never more.
TEST(BeaconWatchReach, TheTableTakesTheWidthOfARealTerminal) {
  if (testing_support::Shell("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  testing_support::WritePcapng(dir / "t.pcapng", Scenario(), {{"eth0", "eth1", "eth2"}, false, std::nullopt});
  const std::string tmux = "tmux -S " + dir / "tmux.socket" + " ";
  for (const int columns : {60, 200}) {
    SCOPED_TRACE(columns);
    const std::string session = "w" + std::to_string(columns);
    ASSERT_EQ(testing_support::Shell(tmux + "new-session -d -s " + session + " -x " + std::to_string(columns) +
                                     " -y 24 '" + BinaryPath("BeaconWatch") + " -r " + dir / "t.pcapng" +
                                     "; exec sleep infinity'"),
              0);
    std::string shown;
    const bool drawn = testing_support::Eventually(
        [&] {
          shown.clear();
          FILE* pipe = popen((tmux + "capture-pane -p -t " + session).c_str(), "r");
          char buffer[4096];
          size_t n = 0;
          while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) shown.append(buffer, n);
          if (pipe != nullptr) pclose(pipe);
          return shown.find("02:c0:00:00:00:0a") != std::string::npos;
        });
    testing_support::Shell(tmux + "kill-session -t " + session);
    ASSERT_TRUE(drawn) << shown;
    std::istringstream lines(shown);
    size_t nodeLines = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), static_cast<size_t>(columns)) << line;
      if (line.rfind("02:", 0) == 0 || line.rfind("   ", 0) == 0) ++nodeLines;
    }
    EXPECT_EQ(nodeLines, columns == 200 ? 2u : 6u) << shown;  // at 60, a line for each LAN under each node
    if (columns == 60) {
      EXPECT_NE(shown.find("more columns"), std::string::npos) << shown;
    }
  }
  testing_support::Shell(tmux + "kill-server");
}

}  // namespace
