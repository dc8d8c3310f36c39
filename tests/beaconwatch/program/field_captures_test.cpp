// SPDX-License-Identifier: Apache-2.0
// BeaconWatch on captures as the field makes them: the LAN of each file or
// interface, rotated parts of one LAN's capture, two hosts' captures of one
// interface name, cooked captures that hold frames going out, the drops a
// capture recorded, the capture written to standard output, and a filter
// expression after --read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sender/supervision_frame.h"
#include "tests/beaconwatch/watch_output.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testing_support::BinaryPath;
using testing_support::Bytes;
using testing_support::Mac;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::TimedFrame;
using watch_output::Beacon;
using watch_output::Lines;

constexpr double kStart = 1'800'000'000.0;
const Mac kNode = {0x02, 0xC0, 0, 0, 0, 0x0A};
const Mac kOther = {0x02, 0xC0, 0, 0, 0, 0x0B};

// A node's frames at 1 s, numbered `from` to `to`, less `lost`; `skew`
// seconds after its number (the other LAN's copy comes a little later).
std::vector<TimedFrame> Frames(const Mac& mac, int from, int to, double skew = 0, std::vector<int> lost = {}) {
  std::vector<TimedFrame> frames;
  for (int n = from; n <= to; ++n) {
    if (std::find(lost.begin(), lost.end(), n) != lost.end()) continue;
    frames.push_back({kStart + n + skew, Beacon(sender::FrameVariant::PRP, mac, n)});
  }
  return frames;
}

// Two nodes at 1 s, ten frames each, in time order.
std::vector<TimedFrame> TwoNodes() {
  auto frames = Frames(kNode, 0, 9);
  for (const TimedFrame& frame : Frames(kOther, 0, 9, 0.5)) frames.push_back(frame);
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return frames;
}

// What BeaconWatch ended with: the last snapshot, and what it said.
struct Ended {
  json snapshot;
  std::string err;
  int status = -1;
};

Ended Watch(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {BinaryPath("BeaconWatch"), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessOptions options;
  options.input = input;
  const auto run = RunProcess(argv, options);
  Ended ended{json(), run.err, run.exitStatus};
  if (run.exitStatus == 0 && !run.out.empty()) ended.snapshot = Lines(run.out).back();
  return ended;
}

// The node's LANs by name: the numbers missing on each.
std::map<std::string, int> MissingByLan(const json& snapshot, const std::string& mac) {
  std::map<std::string, int> missing;
  for (const json& node : snapshot["nodes"]) {
    if (node["mac"] != mac) continue;
    for (const json& lan : node["lans"]) missing[lan["lan"]] = lan["missing"];
  }
  return missing;
}

// The inputs' LANs as the snapshot gives them: name, "A", "B" or "?".
std::map<std::string, std::string> LansOf(const json& snapshot) {
  std::map<std::string, std::string> lans;
  for (const json& lan : snapshot["lans"]) lans[lan["interface"]] = lan["lan"].is_null() ? "?" : lan["lan"];
  return lans;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One LAN's capture in three parts (the last losing 24 to 28), the other
// LAN's in one: the parts are one LAN whether pcapng parts share their
// interface's name or classic pcap parts are named as tcpdump -C names
// them, in whatever order they are named, and as --lan names them; two
// hosts' captures of one interface name at the same time stay two LANs.
TEST(BeaconWatchFiles, PartsOfOneCaptureAreOneLan) {
  TempDir dir;
  const std::vector<std::vector<TimedFrame>> parts = {Frames(kNode, 0, 9), Frames(kNode, 10, 19),
                                                      Frames(kNode, 20, 39, 0, {24, 25, 26, 27, 28})};
  const auto otherLan = Frames(kNode, 0, 39, 0.002);
  const auto pcapng = [&](const std::string& name, const std::vector<TimedFrame>& frames, const char* interface) {
    testing_support::WritePcapng(dir / name, frames, {{interface}, false, std::nullopt});
    return dir / name;
  };
  const auto pcap = [&](const std::string& name, const std::vector<TimedFrame>& frames) {
    testing_support::WritePcap(dir / name, frames);
    return dir / name;
  };
  const std::string rot1 = pcapng("rot1.pcapng", parts[0], "eth1"), rot2 = pcapng("rot2.pcapng", parts[1], "eth1"),
                    rot3 = pcapng("rot3.pcapng", parts[2], "eth1"), lanB = pcapng("lanB.pcapng", otherLan, "eth2");
  const std::string cap = pcap("cap.pcap", parts[0]), cap1 = pcap("cap.pcap1", parts[1]),
                    cap2 = pcap("cap.pcap2", parts[2]), capB = pcap("b.pcap", otherLan);
  const std::string g1 = pcap("a-1200.pcap", parts[0]), g2 = pcap("a-1300.pcap", parts[1]),
                    g3 = pcap("a-1400.pcap", parts[2]);
  // tshark -i eth1 -i eth2 with a ring buffer: parts of both LANs.
  const auto ring = [&](const std::string& name, const std::vector<TimedFrame>& a, const std::vector<TimedFrame>& b) {
    std::vector<TimedFrame> frames = a;
    for (const TimedFrame& frame : b) frames.push_back({frame.time, frame.bytes, 1});
    std::sort(frames.begin(), frames.end(), [](const auto& x, const auto& y) { return x.time < y.time; });
    testing_support::WritePcapng(dir / name, frames, {{"eth1", "eth2"}, false, std::nullopt});
    return dir / name;
  };
  const std::string ring1 = ring("ring1.pcapng", parts[0], Frames(kNode, 0, 9, 0.002)),
                    ring2 = ring("ring2.pcapng", parts[1], Frames(kNode, 10, 19, 0.002)),
                    ring3 = ring("ring3.pcapng", parts[2], Frames(kNode, 20, 39, 0.002));
  const std::string host1 = pcapng("host1.pcapng", Frames(kNode, 0, 39), "eth1");
  const std::string host2 = pcapng("host2.pcapng", Frames(kNode, 0, 39, 0.002, {30}), "eth1");
  // What mergecap makes of the parts and the other LAN: one file, two interfaces.
  std::vector<TimedFrame> merged;
  for (const auto& part : parts) merged.insert(merged.end(), part.begin(), part.end());
  for (TimedFrame frame : otherLan) merged.push_back({frame.time, frame.bytes, 1});
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  testing_support::WritePcapng(dir / "merged.pcapng", merged, {{"eth1", "eth2"}, false, std::nullopt});
  const Ended mergecap = Watch({"-r", dir / "merged.pcapng"});
  ASSERT_EQ(mergecap.status, 0) << mergecap.err;

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, int> missing;     // on the node's LANs, by their names in the table
    std::map<std::string, std::string> lans;  // the inputs' LANs
    const char* said;                        // on standard error, if anything
  } cases[] = {
      {"pcapng parts sharing eth1", {"-r", rot1, "-r", rot2, "-r", rot3, "-r", lanB},
       {{"A", 5}, {"B", 0}}, {{"eth1", "A"}, {"eth2", "B"}}, nullptr},
      {"pcapng parts named out of order", {"-r", rot3, "-r", lanB, "-r", rot1, "-r", rot2},
       {{"B", 5}, {"A", 0}}, {{"eth1", "B"}, {"eth2", "A"}}, nullptr},
      {"classic pcap parts as tcpdump -C names them", {"-r", cap, "-r", cap1, "-r", cap2, "-r", capB},
       {{"A", 5}, {"B", 0}}, {{"cap.pcap", "A"}, {"b.pcap", "B"}}, nullptr},
      {"parts --lan names", {"--lan", "A=" + g1 + "," + g2 + "," + g3, "--lan", "B=b.pcap", "-r", g2, "-r", g1,
                            "-r", capB, "-r", g3},
       {{"A", 5}, {"B", 0}}, {{"a-1200.pcap", "A"}, {"b.pcap", "B"}}, nullptr},
      {"a ring buffer of both LANs", {"--lan", "A=eth1", "--lan", "B=eth2", "-r", ring1, "-r", ring2, "-r", ring3},
       {{"A", 5}, {"B", 0}}, {{"eth1", "A"}, {"eth2", "B"}}, nullptr},
      {"two hosts' eth1 at the same time", {"-r", host1, "-r", host2},
       {{"eth1", 0}, {"host2.pcapng:eth1", 1}}, {{"eth1", "?"}, {"host2.pcapng:eth1", "?"}},
       "host2.pcapng: eth1 is captured by an earlier file at the same time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = Watch(c.args);
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(MissingByLan(ended.snapshot, "02:c0:00:00:00:0a"), c.missing);
    EXPECT_EQ(LansOf(ended.snapshot), c.lans);
    if (c.said != nullptr) {
      EXPECT_NE(ended.err.find(c.said), std::string::npos) << ended.err;
    } else {
      EXPECT_EQ(ended.err, "");
    }
  }
  // The pcapng parts give what mergecap's one file gives (whose LANs, one
  // file with both, go by their interfaces' names rather than A and B).
  const Ended parted = Watch({"-r", rot1, "-r", rot2, "-r", rot3, "-r", lanB});
  const auto figures = [](const nlohmann::json& snapshot) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& node : snapshot["nodes"]) {
      nlohmann::json lans = nlohmann::json::array();
      for (const auto& lan : node["lans"]) lans.push_back({lan["frames"], lan["missed"], lan["repeats"]});
      out.push_back({node["mac"], node["frames"], node["missing"], node["heard_both"], node["heard_a_only"],
                     node["heard_b_only"], node["missed_one"], node["lost_both"], node["restarts"], lans});
    }
    return out;
  };
  EXPECT_EQ(figures(parted.snapshot), figures(mergecap.snapshot));
}

// The LAN of each input: the first file A, the second B; --lan as it
// names them (interfaces inside one file too); one file with both LANs in
// it, none, said once when a PRP frame's trailer must stand for its LAN.
TEST(BeaconWatchFiles, EveryInputHasItsLanWhenKnown) {
  TempDir dir;
  std::vector<TimedFrame> a, b, both;
  for (uint16_t n = 0; n < 10; ++n) {
    a.push_back({kStart + n, testing_support::KernelPrpFrame(kNode, n, 0xA, n)});
    b.push_back({kStart + n + 0.001, testing_support::KernelPrpFrame(kNode, n, 0xB, n)});
    both.push_back({kStart + n, a.back().bytes, 0});
    both.push_back({kStart + n + 0.001, b.back().bytes, 1});
  }
  testing_support::WritePcap(dir / "a.pcap", a);
  testing_support::WritePcap(dir / "b.pcap", b);
  testing_support::WritePcapng(dir / "both.pcapng", both, {{"eth1", "eth2"}, false, std::nullopt});
  const std::string unknown = "the LAN of ";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> lans;
    size_t saidUnknown;
  } cases[] = {
      {"one file", {"-r", dir / "a.pcap"}, {{"a.pcap", "?"}}, 1},
      {"two files", {"-r", dir / "a.pcap", "-r", dir / "b.pcap"}, {{"a.pcap", "A"}, {"b.pcap", "B"}}, 0},
      {"two files, --lan the other way", {"--lan", "B=a.pcap", "--lan", "A=b.pcap", "-r", dir / "a.pcap", "-r",
                                          dir / "b.pcap"},
       {{"a.pcap", "B"}, {"b.pcap", "A"}}, 0},
      {"one file of two interfaces", {"-r", dir / "both.pcapng"}, {{"eth1", "?"}, {"eth2", "?"}}, 1},
      {"its interfaces named with --lan", {"--lan", "A=eth1", "--lan", "B=eth2", "-r", dir / "both.pcapng"},
       {{"eth1", "A"}, {"eth2", "B"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = Watch(c.args);
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(LansOf(ended.snapshot), c.lans);
    EXPECT_EQ(Count(ended.err, unknown), c.saidUnknown) << ended.err;
  }
}

// tcpdump -i any on a host that forwards: every frame seen coming in and
// going out. Those going out are no receptions: not counted, said.
TEST(BeaconWatchFiles, FramesGoingOutAreNotHeard) {
  TempDir dir;
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "SLL2" : "SLL");
    std::vector<TimedFrame> frames;
    for (int n = 0; n < 20; ++n) {
      const Bytes in = testing_support::CookedFrame(Beacon(sender::FrameVariant::PRP, kNode, n), v2, 3);
      Bytes out = in;
      if (v2) {
        out[10] = 4;  // the packet type: outgoing
      } else {
        out[0] = 0, out[1] = 4;
      }
      frames.push_back({kStart + n, in});
      frames.push_back({kStart + n + 0.0001, out});
    }
    testing_support::WritePcap(dir / "any.pcap", frames, v2 ? 276 : 113);
    const Ended ended = Watch({"-r", dir / "any.pcap"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    ASSERT_EQ(ended.snapshot["nodes"].size(), 1u);
    const json& node = ended.snapshot["nodes"][0];
    EXPECT_EQ(node["frames"], 20);
    EXPECT_EQ(node["lans"][0]["repeats"], 0);
    EXPECT_DOUBLE_EQ(node["interval"]["mean"].get<double>(), 1.0);
    EXPECT_NE(ended.err.find("any.pcap: 20 frames sent by the capturing host (outgoing) not counted as heard"),
              std::string::npos)
        << ended.err;
  }
}

// A capture's statistics blocks: each interface's drops since its previous
// block (its counts run on from the capture's start), shown per LAN and said.
TEST(BeaconWatchFiles, DropsTheCaptureRecordedAreShown) {
  TempDir dir;
  std::vector<TimedFrame> frames;
  for (const TimedFrame& frame : Frames(kNode, 0, 29)) frames.push_back({frame.time, frame.bytes, 0});
  for (const TimedFrame& frame : Frames(kNode, 0, 29, 0.002, {12, 13, 14})) {
    frames.push_back({frame.time, frame.bytes, 1});
  }
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  testing_support::WritePcapng(dir / "drops.pcapng", frames, {{"lanA", "lanB"}, false, std::nullopt}, {},
                               {{kStart + 5.5, 1, 0, std::nullopt},
                                {kStart + 5.6, 0, 0, 0},
                                {kStart + 20.5, 1, 3, std::nullopt},
                                {kStart + 29.5, 1, 2, 1},  // 3 in all: nothing more
                                {kStart + 29.6, 0, 0, 0}});
  const Ended ended = Watch({"--lan", "A=lanA", "--lan", "B=lanB", "-r", dir / "drops.pcapng"});
  ASSERT_EQ(ended.status, 0) << ended.err;
  std::map<std::string, uint64_t> dropped;
  for (const json& lan : ended.snapshot["lans"]) dropped[lan["interface"]] = lan.value("capture_dropped", 0);
  EXPECT_EQ(dropped, (std::map<std::string, uint64_t>{{"lanA", 0}, {"lanB", 3}}));
  EXPECT_NE(ended.err.find("lanB: the capture recorded 3 frames dropped"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("lanA:"), std::string::npos) << ended.err;
}

// -w -: the capture on standard output, the JSON on standard error; what
// was written reads back as the same table.
TEST(BeaconWatchFiles, WritesTheCaptureToStandardOutput) {
  TempDir dir;
  const auto frames = TwoNodes();
  testing_support::WritePcap(dir / "s.pcap", frames);
  const auto written =
      RunProcess({BinaryPath("BeaconWatch"), "--json", "--lan", "A=s.pcap", "-r", dir / "s.pcap", "-w", "-"});
  ASSERT_EQ(written.exitStatus, 0) << written.err;
  ASSERT_GE(written.out.size(), 4u);
  EXPECT_EQ(written.out.substr(0, 4), std::string("\x0a\x0d\x0d\x0a", 4));
  const json snapshot = Lines(written.err).back();
  ASSERT_EQ(snapshot["event"], "snapshot");
  EXPECT_EQ(snapshot["nodes"].size(), 2u);
  const Ended again = Watch({"-r", "-"}, written.out);
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(again.snapshot["nodes"].size(), 2u);
  EXPECT_EQ(again.snapshot["nodes"][0]["frames"], snapshot["nodes"][0]["frames"]);
  EXPECT_EQ(again.snapshot["nodes"][1]["frames"], snapshot["nodes"][1]["frames"]);
}

// A filter expression after --read, as tcpdump takes it: applied to every
// frame, of pcap and pcapng files alike; one that cannot be compiled for a
// file's link layer is a usage error with libpcap's reason.
TEST(BeaconWatchFiles, TakesAFilterExpressionWithRead) {
  TempDir dir;
  const auto frames = TwoNodes();
  testing_support::WritePcap(dir / "s.pcap", frames);
  testing_support::WritePcapng(dir / "s.pcapng", frames, {{"eth1"}, false, std::nullopt});
  std::vector<TimedFrame> cooked;
  for (const TimedFrame& frame : frames) cooked.push_back({frame.time, testing_support::CookedFrame(frame.bytes, false)});
  testing_support::WritePcap(dir / "sll.pcap", cooked, 113);
  for (const char* file : {"s.pcap", "s.pcapng"}) {
    SCOPED_TRACE(file);
    const Ended ended = Watch({"-r", dir / file, "ether", "src", "02:c0:00:00:00:0b"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    ASSERT_EQ(ended.snapshot["nodes"].size(), 1u);
    EXPECT_EQ(ended.snapshot["nodes"][0]["mac"], "02:c0:00:00:00:0b");
  }
  const Ended cookedRead = Watch({"-r", dir / "sll.pcap", "ether", "dst", "01:15:4e:00:01:00"});
  EXPECT_EQ(cookedRead.status, 2);
  EXPECT_NE(cookedRead.err.find("sll.pcap: the filter 'ether dst 01:15:4e:00:01:00' cannot be used on"),
            std::string::npos)
      << cookedRead.err;
  const Ended bad = Watch({"-r", dir / "s.pcap", "ether", "src"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("BeaconWatch: invalid filter 'ether src': "), std::string::npos) << bad.err;
}

// One LAN's file from each of two hosts whose clocks differ: an offset of
// more than half a second is measured on the frames both heard, said once,
// and the later file's times moved onto the first's, so that at the end
// both LANs last heard the node together; a pipe cannot be read ahead, so
// its offset is said only.
TEST(BeaconWatchFiles, TwoHostsClocksAreMeasuredAndAligned) {
  TempDir dir;
  testing_support::WritePcapng(dir / "lanA.pcapng", Frames(kNode, 0, 99), {{"eth1"}, false, std::nullopt});
  const struct {
    const char* what;
    double offset;  // of LAN B's host
    bool pipe;
    std::optional<double> said;  // the offset said, if any
    bool aligned;
  } cases[] = {
      {"8 s ahead", 8, false, 8.0, true},
      {"3 s behind", -3, false, -3.0, true},
      {"0.3 s: too little to matter", 0.3, false, std::nullopt, false},
      {"8 s ahead, through a pipe", 8, true, 8.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::WritePcapng(dir / "lanB.pcapng", Frames(kNode, 0, 99, c.offset + 0.002),
                                 {{"eth2"}, false, std::nullopt});
    const Bytes b = testing_support::ReadBytes(dir / "lanB.pcapng");
    const Ended ended = c.pipe ? Watch({"-r", dir / "lanA.pcapng", "-r", "-"}, std::string(b.begin(), b.end()))
                               : Watch({"-r", dir / "lanA.pcapng", "-r", dir / "lanB.pcapng"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    if (!c.said) {
      EXPECT_FALSE(ended.snapshot.contains("clock_offsets"));
      EXPECT_EQ(ended.err, "");
      continue;
    }
    ASSERT_TRUE(ended.snapshot.contains("clock_offsets")) << ended.err;
    ASSERT_EQ(ended.snapshot["clock_offsets"].size(), 1u);
    const json& offset = ended.snapshot["clock_offsets"][0];
    EXPECT_EQ(offset["file"], c.pipe ? "stdin" : "lanB.pcapng");
    EXPECT_EQ(offset["reference"], "lanA.pcapng");
    EXPECT_NEAR(offset["offset"].get<double>(), *c.said, 0.01);
    EXPECT_GE(offset["frames"].get<int>(), 50);  // the first minute's
    EXPECT_EQ(offset["aligned"], c.aligned);
    EXPECT_EQ(Count(ended.err, "BeaconWatch: the clock of "), 1u) << ended.err;
    EXPECT_NE(ended.err.find(c.aligned ? "its times are moved by as much" : "not aligned"), std::string::npos)
        << ended.err;
    // Aligned, the node was last heard on both LANs at once.
    std::vector<double> ages;
    for (const json& lan : ended.snapshot["nodes"][0]["lans"]) ages.push_back(lan["age"].get<double>());
    ASSERT_EQ(ages.size(), 2u);
    EXPECT_EQ(std::abs(ages[0] - ages[1]) < 0.01, c.aligned) << ages[0] << " " << ages[1];
  }
}

// The service's pairs as --check reads them: of two interfaces the first
// LAN A, the second B; of one, the LAN its lan key gives, else none known.
TEST(BeaconWatchFiles, CheckShowsTheLanOfAPairOfOneInterface) {
  TempDir dir;
  testing_support::WriteBytes(dir / "watch.conf", [] {
    const std::string text =
        "[pair plant-a]\ninterfaces = eth1 eth2\n[pair hall-b]\ninterfaces = eth3\nlan = B\n"
        "[pair hall-c]\ninterfaces = eth4\n";
    return Bytes(text.begin(), text.end());
  }());
  const auto run = RunProcess({BinaryPath("BeaconWatch"), "--config", dir / "watch.conf", "--check"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find(": plant-a (eth1 eth2), hall-b (eth3, LAN B), hall-c (eth4, LAN not known);"),
            std::string::npos)
      << run.out;
}

}  // namespace
