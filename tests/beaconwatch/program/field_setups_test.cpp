// SPDX-License-Identifier: Apache-2.0
// BeaconWatch in the setups a plant has: a miswired node, a RedBox, rotated
// captures, two hosts' clocks, mirror ports and cooked captures, two devices
// with one address, a LAN whose file ends early, a boot loop, a full table,
// drops the capture recorded, and the habits of tcpdump's users. One row per
// setup: small captures made here, the command line an engineer would give,
// and what really happened on the wire, checked on the last JSON snapshot,
// the events and the exit status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::TimedFrame;
using watch_output::Lines;
using watch_output::Of;

constexpr double kT0 = 1'800'000'000.0;
constexpr uint8_t kA = 0xA;
constexpr uint8_t kB = 0xB;
constexpr int kSll2 = 276;  // DLT_LINUX_SLL2

Mac MacOf(uint8_t group, uint8_t number) { return {0x02, 0xF1, group, 0, 0, number}; }

std::string Text(const Mac& mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Who sends a supervision frame, and for whom: a node for itself, or a
// RedBox for a node behind it (the node's MAC in the node TLV, the RedBox's
// in the RedBox TLV and as the Ethernet source).
struct Sender {
  Mac node{};
  Mac source{};
  std::optional<Mac> redbox;
};

Sender Node(const Mac& mac) { return {mac, mac, std::nullopt}; }
Sender Behind(const Mac& node, const Mac& redbox) { return {node, redbox, redbox}; }

// Its PRP frame numbered `n`, with a trailer naming `lan`, or none (0:
// as the sender's software writes it, before a PRP card adds the trailer).
Bytes Prp(const Sender& s, uint16_t n, uint8_t lan) {
  FrameShape shape;
  shape.source = s.source;
  shape.sequence = n;
  shape.tlvs = {MacTlv(20, s.node)};
  if (s.redbox) shape.tlvs.push_back(MacTlv(30, *s.redbox));
  shape.tlvs.push_back(EndTlv());
  if (lan != 0) shape.trailer = testing_support::PrpTrailer{n, lan, std::nullopt};
  return BuildFrame(shape);
}

// Its HSR frame numbered `n`, sent through its port `lane` (0: A, 1: B).
Bytes Hsr(const Sender& s, uint16_t n, uint16_t lane) {
  FrameShape shape;
  shape.source = s.source;
  shape.sequence = n;
  shape.hsrPath = lane;
  shape.hsrSequence = n;
  shape.tlvs = {MacTlv(23, s.node), EndTlv()};
  return BuildFrame(shape);
}

std::vector<uint16_t> Numbers(uint32_t from, uint32_t count) {
  std::vector<uint16_t> numbers;
  for (uint32_t i = 0; i < count; ++i) numbers.push_back(static_cast<uint16_t>(from + i));
  return numbers;
}

// The frames of one setup as the two LANs carried them.
struct Lans {
  std::vector<TimedFrame> a;
  std::vector<TimedFrame> b;
  std::vector<TimedFrame> Both() const {
    std::vector<TimedFrame> both = a;
    both.insert(both.end(), b.begin(), b.end());
    return both;
  }
};

// `who` sends numbers[i] at `start` + i * `every` through both its ports:
// LAN A carries it then, LAN B `skew` later; `carried` leaves out what a LAN
// did not carry. Trailers name the port's LAN (none where `trailers` is off).
struct Sending {
  double start = kT0;
  double every = 2;
  double skew = 0.01;
  bool trailers = true;
  std::function<bool(char lan, size_t i)> carried = [](char, size_t) { return true; };
};

void Send(Lans& into, const Sender& who, const std::vector<uint16_t>& numbers, const Sending& how = {}) {
  for (size_t i = 0; i < numbers.size(); ++i) {
    const double t = how.start + how.every * static_cast<double>(i);
    if (how.carried('A', i)) into.a.push_back({t, Prp(who, numbers[i], how.trailers ? kA : 0)});
    if (how.carried('B', i)) into.b.push_back({t + how.skew, Prp(who, numbers[i], how.trailers ? kB : 0)});
  }
}

// A node's frames through its ports A and B (`ports`), with each port
// plugged into the LAN named.
void Plug(Lans& into, const Lans& ports, char portA, char portB) {
  for (const auto& [port, lan] : {std::pair{&ports.a, portA}, std::pair{&ports.b, portB}}) {
    auto& carried = lan == 'A' ? into.a : into.b;
    carried.insert(carried.end(), port->begin(), port->end());
  }
}

// The frames within [from, to) of file time.
std::vector<TimedFrame> Within(const std::vector<TimedFrame>& frames, double from, double to) {
  std::vector<TimedFrame> part;
  for (const auto& f : frames) {
    if (f.time >= from && f.time < to) part.push_back(f);
  }
  return part;
}

// One capture file of a setup.
struct Capture {
  enum class Form { Pcap, Pcapng, CookedPcap };
  std::string name;
  std::vector<TimedFrame> frames;
  Form form = Form::Pcap;
  std::vector<std::string> interfaces = {""};                      // pcapng: their names
  std::vector<testing_support::InterfaceStatistics> statistics = {};  // pcapng: the drops recorded
};

Capture Pcap(const std::string& name, const std::vector<TimedFrame>& frames) { return {name, frames}; }
Capture Pcapng(const std::string& name, const std::vector<TimedFrame>& frames, std::vector<std::string> interfaces,
               std::vector<testing_support::InterfaceStatistics> statistics = {}) {
  return {name, frames, Capture::Form::Pcapng, std::move(interfaces), std::move(statistics)};
}

void Write(const std::string& dir, Capture capture) {
  std::stable_sort(capture.frames.begin(), capture.frames.end(),
                   [](const auto& x, const auto& y) { return x.time < y.time; });
  const std::string path = dir + "/" + capture.name;
  switch (capture.form) {
    case Capture::Form::Pcap:
      return testing_support::WritePcap(path, capture.frames);
    case Capture::Form::CookedPcap:
      return testing_support::WritePcap(path, capture.frames, kSll2);
    case Capture::Form::Pcapng:
      return testing_support::WritePcapng(path, capture.frames, {capture.interfaces, false, std::nullopt}, {},
                                          capture.statistics);
  }
}

// A field of a JSON object, null where it is not there (so that a check on
// a name not yet written fails with what came instead of ending the test).
json Get(const json& object, const std::string& key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

// What one run of BeaconWatch gave.
struct Outcome {
  std::string dir;
  ProcessResult run;
  std::vector<json> lines;  // with --json: one object per line

  json Snapshot() const { return lines.empty() ? json() : lines.back(); }
  std::vector<json> Nodes() const {
    const json nodes = Get(Snapshot(), "nodes");
    return nodes.is_array() ? std::vector<json>(nodes.begin(), nodes.end()) : std::vector<json>{};
  }
  std::set<std::string> Macs() const {
    std::set<std::string> macs;
    for (const auto& node : Nodes()) macs.insert(Get(node, "mac").dump());
    return macs;
  }
  // The node in the last snapshot; null when it is not there.
  json Node(const Mac& mac) const {
    for (const auto& node : Nodes()) {
      if (Get(node, "mac") == Text(mac)) return node;
    }
    return json();
  }
  std::vector<json> Events(const std::string& kind, std::optional<Mac> node = std::nullopt) const {
    std::vector<json> found;
    for (const auto& line : Of(lines, kind)) {
      if (!node || Get(line, "node") == Text(*node)) found.push_back(line);
    }
    return found;
  }
  // Another run in the same directory.
  Outcome Again(const std::vector<std::string>& args) const;
};

// The LAN of a node's snapshot by its name; null when the node has none.
json Lan(const json& node, const std::string& name) {
  const json lans = Get(node, "lans");
  if (!lans.is_array()) return json();
  for (const auto& lan : lans) {
    if (Get(lan, "lan") == name) return lan;
  }
  return json();
}

uint64_t Number(const json& value) { return value.is_number_unsigned() ? value.get<uint64_t>() : 0; }
double Real(const json& value) { return value.is_number() ? value.get<double>() : NAN; }

Outcome RunIn(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath("BeaconWatch")};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessOptions options;
  options.workingDirectory = dir;
  Outcome outcome{dir, RunProcess(argv, options), {}};
  // JSON on standard output, unless the capture goes there (-w -).
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") json = true;
    if ((args[i] == "-w" || args[i] == "--write") && i + 1 < args.size() && args[i + 1] == "-") return outcome;
  }
  if (json && outcome.run.exitStatus == 0) {
    try {
      outcome.lines = Lines(outcome.run.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "output not JSON lines: " << e.what();
    }
  }
  return outcome;
}

Outcome Outcome::Again(const std::vector<std::string>& args) const { return RunIn(dir, args); }

// What must hold of a node in the last snapshot: each field given is the
// node's; under "lans", by each LAN's name, what must hold of that LAN.
struct NodeTruth {
  Mac mac;
  json fields;
};

// The events of one kind (of one node, where given): how many, each with
// the fields given; where no count is given, at least one with them.
struct EventTruth {
  std::string kind;
  std::optional<size_t> count;
  json fields = json::object();
  std::optional<Mac> node = std::nullopt;
};

// Whether every field of `truth` is so in `actual` (LANs by name, as below).
bool Holds(const json& truth, const json& actual) {
  for (const auto& [key, want] : truth.items()) {
    if (key == "lans") {
      for (const auto& [name, lan] : want.items()) {
        if (!Holds(lan, Lan(actual, name))) return false;
      }
    } else if (want.is_object() ? !Holds(want, Get(actual, key)) : Get(actual, key) != want) {
      return false;
    }
  }
  return true;
}

void ExpectHolds(const json& truth, const json& actual, const std::string& where) {
  for (const auto& [key, want] : truth.items()) {
    const std::string at = where + "." + key;
    if (key == "lans") {
      for (const auto& [name, lan] : want.items()) ExpectHolds(lan, Lan(actual, name), at + "." + name);
    } else if (want.is_object()) {
      ExpectHolds(want, Get(actual, key), at);
    } else {
      EXPECT_EQ(Get(actual, key), want) << at;
    }
  }
}

// One setup: its captures, the command line read in their directory, the
// exit status, what is true of its nodes and which events tell it, the
// nodes --problems must list (where the setup tells), and what else is
// true of it.
struct Case {
  std::vector<Capture> captures;
  std::vector<std::string> args;
  int status = 0;
  std::vector<NodeTruth> nodes;
  std::vector<EventTruth> events;
  std::optional<std::set<Mac>> problems;
  std::function<void(const Outcome&)> more = [](const Outcome&) {};
};

// The events given, and none of the kinds in `none`, of any node.
std::vector<EventTruth> Events(std::vector<EventTruth> truths, std::initializer_list<const char*> none = {}) {
  for (const char* kind : none) truths.push_back({kind, 0});
  return truths;
}
std::vector<EventTruth> None(std::initializer_list<const char*> kinds) { return Events({}, kinds); }

// The truths of one list, then of another.
std::vector<NodeTruth> Both(std::vector<NodeTruth> a, const std::vector<NodeTruth>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The same fields true of each node.
std::vector<NodeTruth> Each(const std::vector<Mac>& macs, const json& fields) {
  std::vector<NodeTruth> truths;
  for (const Mac& mac : macs) truths.push_back({mac, fields});
  return truths;
}

// A healthy node's numbering: nothing lost, missed, repeated, restarted or renumbered.
const json kWhole = {{"missing", 0}, {"lost_both", 0}, {"missed_one", 0},
                     {"repeats", 0}, {"restarts", 0},  {"renumberings", 0}};

json With(json fields, const json& more) {
  fields.update(more);
  return fields;
}

// ---- 1: the LAN a frame arrived on is a fact, the trailer a claim ----

// A node whose port A is plugged into LAN `portA` and port B into LAN
// `portB` (each frame's trailer names its port), a sound node beside it on
// both; A's file first, B's second. Every frame that arrives on the other
// LAN than its trailer names is a wrong-LAN frame of the LAN it arrived on.
Case Wired(char portA, char portB) {
  const Mac node = MacOf(1, static_cast<uint8_t>(portA << 4 | (portB & 0xF))), sound = MacOf(1, 0xFF);
  constexpr uint32_t kCount = 20;
  Lans lans;
  Send(lans, Node(sound), Numbers(1, kCount));
  Lans ports;
  Send(ports, Node(node), Numbers(500, kCount), {kT0 + 0.5});
  Plug(lans, ports, portA, portB);

  json truth = {{"wrong_lan", 0}, {"lans", json::object()}};
  std::vector<EventTruth> events = {{"wrong-lan", 0, json::object(), sound}};
  std::set<std::pair<json, json>> wrongWays;  // arrived on, claimed
  for (const auto& [port, lan] : {std::pair{'A', portA}, std::pair{'B', portB}}) {
    json& onLan = truth["lans"][std::string(1, lan)];
    onLan["frames"] = Number(Get(onLan, "frames")) + kCount;
    if (port == lan) continue;
    truth["wrong_lan"] = Number(truth["wrong_lan"]) + kCount;
    onLan["wrong_lan"] = Number(Get(onLan, "wrong_lan")) + kCount;
    onLan["trailer"] = std::string(1, port);
    wrongWays.emplace(std::string(1, lan), std::string(1, port));
  }
  const bool onBoth = portA != portB;
  if (!onBoth) truth["heard_both"] = 0;
  const std::string fileA = std::string("lan-a-") + portA + portB + ".pcap";
  for (const auto& [lan, claimed] : wrongWays) {
    const json interface = lan == "A" ? fileA : "lan-b.pcap";
    events.push_back({"wrong-lan", std::nullopt, {{"lan", lan}, {"trailer", claimed}, {"interface", interface}}, node});
  }
  return {{Pcap(fileA, lans.a), Pcap("lan-b.pcap", lans.b)},
          {"--read", fileA, "--read", "lan-b.pcap", "--json"},
          0,
          {{node, truth}, {sound, With(kWhole, {{"wrong_lan", 0}})}},
          events,
          std::set<Mac>{node},
          [=](const Outcome& o) {
            std::set<std::pair<json, json>> seen;
            for (const auto& e : o.Events("wrong-lan", node)) seen.emplace(Get(e, "lan"), Get(e, "trailer"));
            EXPECT_EQ(seen, wrongWays);
            // A LAN no port is plugged into never heard the node: no such LAN, or one with no frame.
            for (const char* lan : {"A", "B"}) {
              if (!truth["lans"].contains(lan)) {
                EXPECT_EQ(Number(Get(Lan(o.Node(node), lan), "frames")), 0u) << lan;
              }
            }
          }};
}

Case BothPortsOnLanA() { return Wired('A', 'A'); }
Case CrossWired() { return Wired('B', 'A'); }

// ---- 2: senders, not only nodes ----

// A RedBox numbering itself and its 6 nodes from one counter, every 2 s,
// as the Linux kernel's does: consecutive numbers across the nodes; a node
// of its own beside it.
Case RedBoxWithOneCounter() {
  const Mac redbox = MacOf(3, 0x10), danp = MacOf(3, 0x20);
  std::vector<Mac> vdans;
  for (uint8_t i = 1; i <= 6; ++i) vdans.push_back(MacOf(3, i));
  Lans lans;
  uint16_t counter = 1000;
  for (int cycle = 0; cycle < 15; ++cycle) {
    const double t = kT0 + 2.0 * cycle;
    Send(lans, Behind(redbox, redbox), {counter++}, {t});
    for (size_t v = 0; v < vdans.size(); ++v) {
      Send(lans, Behind(vdans[v], redbox), {counter++}, {t + 0.001 * static_cast<double>(v + 1)});
    }
  }
  Send(lans, Node(danp), Numbers(7, 15), {kT0 + 0.7});
  return {{Pcap("prp.pcap", lans.Both())},
          {"--read", "prp.pcap", "--json"},
          0,
          Both(Each(vdans, With(kWhole, {{"counter", "shared"}, {"counted_by", Text(redbox)}})),
               {{redbox, kWhole}, {danp, With(kWhole, {{"counter", "own"}})}}),
          None({"gap", "lost", "restart", "renumbering", "repeat", "conflict"}),
          std::set<Mac>{}};
}

// A RedBox giving each of its 3 nodes a counter of its own; a number of
// the second lost on both LANs.
Case RedBoxWithACounterPerNode() {
  const Mac redbox = MacOf(4, 0x10);
  const std::vector<Mac> vdans = {MacOf(4, 1), MacOf(4, 2), MacOf(4, 3)};
  const std::vector<uint16_t> firsts = {100, 5000, 30000};
  constexpr uint16_t kLost = 5007;
  Lans lans;
  for (int cycle = 0; cycle < 15; ++cycle) {
    const double t = kT0 + 2.0 * cycle;
    Send(lans, Behind(redbox, redbox), {static_cast<uint16_t>(700 + cycle)}, {t});
    for (size_t v = 0; v < vdans.size(); ++v) {
      const auto n = static_cast<uint16_t>(firsts[v] + cycle);
      if (n != kLost) Send(lans, Behind(vdans[v], redbox), {n}, {t + 0.001 * static_cast<double>(v + 1)});
    }
  }
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--json", "--read", "a.pcap", "--read", "b.pcap"},
          0,
          {{vdans[0], With(kWhole, {{"counter", "own"}})},
           {vdans[1], With(kWhole, {{"counter", "own"}, {"lost_both", 1}, {"missing", 1}})},
           {vdans[2], With(kWhole, {{"counter", "own"}})},
           {redbox, kWhole}},
          Events({{"lost", 1, {{"node", Text(vdans[1])}, {"missing", 1}, {"from", kLost - 1}, {"to", kLost + 1}}}},
                 {"renumbering", "restart", "conflict"}),
          std::set<Mac>{vdans[1]}};
}

// ---- 3: files of one LAN are one LAN ----

// LAN A's capture rotated every 40 s (tcpdump -C / -G, dumpcap's ring
// buffer) into three files, each of interface eth1; LAN B's in one. The
// frames have no trailer (the node's software sends them, no PRP card adds
// one): the files alone tell the LANs. Five numbers are lost on both LANs,
// all in the third part. The same files as classic pcap, named by --lan;
// and mergecap's one file of LAN A.
Case RotatedCaptures() {
  const Mac node = MacOf(5, 1);
  constexpr uint32_t kCount = 60;
  const std::set<size_t> lost = {42, 45, 48, 51, 54};  // all past 80 s: in the third part
  Lans lans;
  Send(lans, Node(node), Numbers(1, kCount),
       {.trailers = false, .carried = [&](char, size_t i) { return lost.count(i) == 0; }});
  std::vector<Capture> files;
  for (int part = 0; part < 3; ++part) {
    const auto frames = Within(lans.a, kT0 + 40.0 * part, kT0 + 40.0 * (part + 1));
    const std::string n = std::to_string(part + 1);
    files.push_back(Pcapng("rot" + n + ".pcapng", frames, {"eth1"}));
    files.push_back(Pcap("a.pcap" + (part == 0 ? std::string() : std::to_string(part)), frames));  // tcpdump -C's names
  }
  files.push_back(Pcapng("b.pcapng", lans.b, {"eth2"}));
  files.push_back(Pcap("b.pcap", lans.b));
  files.push_back(Pcapng("merged.pcapng", lans.a, {"eth1"}));
  const uint64_t heard = kCount - lost.size();
  return {files,
          {"--json", "-r", "rot1.pcapng", "-r", "rot2.pcapng", "-r", "rot3.pcapng", "-r", "b.pcapng"},
          0,
          {{node, With(kWhole, {{"frames", 2 * heard}, {"lost_both", lost.size()}, {"missing", lost.size()},
                                {"interfaces", {"eth1", "eth2"}}})}},
          {},
          std::nullopt,
          [=](const Outcome& o) {
            EXPECT_EQ(Get(o.Node(node), "lans").size(), 2u);
            uint64_t reported = 0;
            for (const auto& e : o.Events("lost", node)) reported += Number(Get(e, "missing"));
            EXPECT_EQ(reported, lost.size());
            // The figures that must agree with mergecap's file, whatever the LANs are called.
            const auto figures = [&](const Outcome& run) {
              const json n = run.Node(node);
              json f = json::object();
              for (const char* key :
                   {"frames", "missing", "lost_both", "missed_one", "heard_both", "repeats", "restarts"}) {
                f[key] = Get(n, key);
              }
              f["lans"] = json::array();
              for (const auto& lan : Get(n, "lans")) f["lans"].push_back({Get(lan, "frames"), Get(lan, "missed")});
              return f;
            };
            const Outcome merged = o.Again({"--json", "-r", "merged.pcapng", "-r", "b.pcapng"});
            ASSERT_EQ(merged.run.exitStatus, 0) << merged.run.err;
            EXPECT_EQ(figures(o), figures(merged));
            const Outcome classic = o.Again({"--json", "-r", "a.pcap", "-r", "a.pcap1", "-r", "a.pcap2", "-r",
                                             "b.pcap", "--lan", "A=a.pcap,a.pcap1,a.pcap2", "--lan", "B=b.pcap"});
            ASSERT_EQ(classic.run.exitStatus, 0) << classic.run.err;
            EXPECT_EQ(figures(classic), figures(merged));
          }};
}

// Two hosts, each capturing on its eth1, over the same minute: one on LAN
// A, one on LAN B (frames without trailers). Two LANs, not one with every
// frame twice.
Case TwoHostsOverlapping() {
  const Mac node = MacOf(6, 1);
  constexpr uint32_t kCount = 30;
  Lans lans;
  Send(lans, Node(node), Numbers(300, kCount), {.trailers = false});
  return {{Pcapng("host1.pcapng", lans.a, {"eth1"}), Pcapng("host2.pcapng", lans.b, {"eth1"})},
          {"--json", "-r", "host1.pcapng", "-r", "host2.pcapng"},
          0,
          {{node, With(kWhole, {{"frames", 2 * kCount}, {"redundancy", "judged"}, {"interval", {{"mean", 2.0}}}})}},
          None({"repeat", "late"}),
          std::set<Mac>{},
          [=](const Outcome& o) {
            const json n = o.Node(node);
            ASSERT_EQ(Get(n, "lans").size(), 2u) << n;
            EXPECT_EQ(Get(n["lans"][0], "frames"), kCount);
            EXPECT_EQ(Get(n["lans"][1], "frames"), kCount);
            EXPECT_EQ(Number(Get(n, "duplicates")), 0u);
          }};
}

// ---- 4: two hosts' clocks ----

// LAN B's file from a host whose clock is 10 s ahead: every frame on B
// bears a time 10 s later than it came. Two nodes on both LANs.
Case ClockAhead() {
  const std::vector<Mac> nodes = {MacOf(7, 1), MacOf(7, 2)};
  constexpr double kAhead = 10;
  Lans lans;
  Send(lans, Node(nodes[0]), Numbers(1, 30), {.skew = 0.01 + kAhead});
  Send(lans, Node(nodes[1]), Numbers(20000, 30), {kT0 + 0.9, 2, 0.012 + kAhead});
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--read", "a.pcap", "--read", "b.pcap", "--json"},
          0,
          Each(nodes, kWhole),
          None({"restart", "renumbering", "lost", "gap", "lan-lag"}),
          std::set<Mac>{},
          [=](const Outcome& o) {
            // The offset said, as measured: 10 s, whichever way it is signed.
            const json offsets = Get(o.Snapshot(), "clock_offsets");
            bool said = false;
            const std::function<void(const json&)> look = [&](const json& j) {
              if (j.is_number()) said = said || std::fabs(std::fabs(j.get<double>()) - kAhead) < 0.1;
              if (j.is_structured()) {
                for (const auto& item : j) look(item);
              }
            };
            look(offsets);
            EXPECT_TRUE(said) << "clock_offsets: " << offsets;
          }};
}

// ---- 5: duplicates and direction ----

// A mirror port fed by two switch ports: every frame of LAN A twice, 100
// microseconds apart, byte for byte.
Case MirrorPortTwice() {
  const Mac node = MacOf(8, 1);
  constexpr uint32_t kCount = 20;
  Lans lans;
  Send(lans, Node(node), Numbers(60, kCount));
  std::vector<TimedFrame> a = lans.a;
  for (const auto& f : lans.a) a.push_back({f.time + 0.0001, f.bytes});
  return {{Pcap("mirror-a.pcap", a), Pcap("b.pcap", lans.b)},
          {"--read", "mirror-a.pcap", "--read", "b.pcap", "--json"},
          0,
          {{node, With(kWhole, {{"duplicates", kCount},
                                {"interval", {{"mean", 2.0}}},
                                {"lans", {{"A", {{"duplicates", kCount}}}, {"B", {{"duplicates", 0}}}}}})}},
          None({"late", "back", "repeat", "lan-lag"}),
          std::set<Mac>{}};
}

// tcpdump -i any on a Linux HSR node of a ring (SLL2): each frame of
// another node comes in on one ring port and goes out on the other, both
// seen; its copy from the other direction the same way round.
Case CookedOutgoingCopies() {
  const Mac node = MacOf(9, 1);
  constexpr uint32_t kCount = 20;
  constexpr uint32_t kEth1 = 2, kEth2 = 3;  // interface indexes
  const auto cooked = [](const Bytes& frame, uint32_t index, bool outgoing) {
    Bytes bytes = testing_support::CookedFrame(frame, true, index);
    if (outgoing) bytes[10] = 4;  // sll2_pkttype: PACKET_OUTGOING
    return bytes;
  };
  std::vector<TimedFrame> frames;
  for (uint32_t i = 0; i < kCount; ++i) {
    const double t = kT0 + 2.0 * i;
    const auto n = static_cast<uint16_t>(900 + i);
    const Bytes viaA = Hsr(Node(node), n, 0), viaB = Hsr(Node(node), n, 1);
    frames.push_back({t, cooked(viaA, kEth1, false)});
    frames.push_back({t + 0.00005, cooked(viaA, kEth2, true)});  // forwarded along the ring
    frames.push_back({t + 0.003, cooked(viaB, kEth2, false)});
    frames.push_back({t + 0.00305, cooked(viaB, kEth1, true)});
  }
  return {{Capture{"any.pcap", frames, Capture::Form::CookedPcap}},
          {"--read", "any.pcap", "--json"},
          0,
          {{node, With(kWhole, {{"frames", 2 * kCount},  // the frames received, no more
                                {"duplicates", 0},
                                {"redundancy", "judged"},
                                {"interval", {{"mean", 2.0}}}})}},
          None({"late", "back", "repeat"}),
          std::set<Mac>{},
          [=](const Outcome& o) { EXPECT_EQ(Get(o.Node(node), "lans").size(), 2u); }};
}

// ---- 6: conflicts ----

// The jump to the second sender's numbers, when it comes, reads as a
// renumbering until the first sender's run comes back; that one event may
// stand (its count is taken back), no other.
void TheFirstJumpAlone(const Outcome& o) { EXPECT_LE(o.Events("renumbering").size(), 1u); }

// Two devices with one MAC (as the source and in the TLV), each counting
// its own numbers, on both LANs.
Case TwoDevicesOneMac() {
  const Mac twice = MacOf(10, 1);
  Lans lans;
  Send(lans, Node(twice), Numbers(100, 20));
  Send(lans, Node(twice), Numbers(30000, 20), {kT0 + 1});
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--json", "--read", "a.pcap", "--read", "b.pcap"},
          0,
          {{twice, {{"conflicts", 1}, {"restarts", 0}, {"renumberings", 0}, {"lost_both", 0}}}},
          Events({{"conflict", 1, {{"node", Text(twice)}, {"reason", "two-runs"}}}}, {"restart"}),
          std::set<Mac>{twice},
          TheFirstJumpAlone};
}

// One node announced by two RedBoxes, each with a counter for it; the
// second's frames reach LAN A only.
Case OneNodeTwoRedBoxes() {
  const Mac vdan = MacOf(11, 1), first = MacOf(11, 0x10), second = MacOf(11, 0x20);
  Lans lans;
  Send(lans, Behind(vdan, first), Numbers(100, 20));
  Send(lans, Behind(vdan, second), Numbers(8000, 20),
       {.start = kT0 + 1, .carried = [](char lan, size_t) { return lan == 'A'; }});
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--json", "--read", "a.pcap", "--read", "b.pcap"},
          0,
          {{vdan, {{"conflicts", 1}, {"restarts", 0}, {"renumberings", 0}}}},
          Events({{"conflict", 1, {{"node", Text(vdan)}, {"reason", "two-redboxes"}, {"lan", "A"}}}}, {"restart"}),
          std::set<Mac>{vdan},
          TheFirstJumpAlone};
}

// ---- 7: a file's end ----

// LAN B's capture stops 100 s before LAN A's; two nodes on both.
Case LanBEndsEarly() {
  const std::vector<Mac> nodes = {MacOf(12, 1), MacOf(12, 2)};
  constexpr uint32_t kCount = 100;  // 200 s on A
  constexpr double kBEnds = kT0 + 100;
  const auto untilBEnds = [](char lan, size_t i) { return lan == 'A' || i < 50; };
  Lans lans;
  Send(lans, Node(nodes[0]), Numbers(1, kCount), {.carried = untilBEnds});
  Send(lans, Node(nodes[1]), Numbers(4000, kCount), {.start = kT0 + 0.4, .carried = untilBEnds});
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--read", "a.pcap", "--read", "b.pcap", "--json"},
          0,
          Each(nodes, With(kWhole, {{"lans", {{"B", {{"missed", 0}, {"ended", true}}}}}})),
          None({"lan-lag", "gap", "lost"}),
          std::set<Mac>{},
          [=](const Outcome& o) {
            // Half-way through A's rest: B has ended, A has not.
            const json* middle = nullptr;
            for (const auto& line : o.lines) {
              const double t = Real(Get(line, "time"));
              if (Get(line, "event") == "snapshot" && t > kBEnds + 40 && t < kBEnds + 60) middle = &line;
            }
            ASSERT_NE(middle, nullptr);
            EXPECT_EQ(Get(*middle, "nodes").size(), nodes.size());
            for (const auto& n : Get(*middle, "nodes")) {
              ExpectHolds({{"lans", {{"A", {{"ended", false}}}, {"B", {{"ended", true}, {"missed", 0}}}}}}, n,
                          "half-way " + Get(n, "mac").dump());
            }
          }};
}

// ---- 8: restarts too small ----

// A boot loop: 1, 2, 3 every 2 s, 5 s to boot again, 1, 2, 3, ... five times.
Case BootLoop() {
  const Mac node = MacOf(13, 1);
  constexpr int kBoots = 5;
  Lans lans;
  for (int boot = 0; boot < kBoots; ++boot) Send(lans, Node(node), Numbers(1, 3), {kT0 + 9.0 * boot});
  return {{Pcap("loop.pcap", lans.Both())},
          {"--read", "loop.pcap", "--json"},
          0,
          {{node, With(kWhole, {{"restarts", kBoots - 1}})}},
          Events({{"restart", kBoots - 1, {{"node", Text(node)}, {"from", 3}, {"to", 1}}}}, {"repeat", "gap"}),
          std::set<Mac>{node}};
}

// A node at 65534, silent for 30 s (15 of its intervals), back at 1: it
// started again; had it only been unheard, it would be back around 14.
Case BackAtOneAfterSilence() {
  const Mac node = MacOf(14, 1);
  Lans lans;
  Send(lans, Node(node), Numbers(65525, 10));
  Send(lans, Node(node), Numbers(1, 10), {kT0 + 18 + 30});
  return {{Pcap("a.pcap", lans.a), Pcap("b.pcap", lans.b)},
          {"--json", "-r", "a.pcap", "-r", "b.pcap"},
          0,
          {{node, With(kWhole, {{"restarts", 1}})}},
          Events({{"restart", 1, {{"node", Text(node)}, {"from", 65534}, {"to", 1}}}}, {"gap", "lost", "repeat"}),
          std::set<Mac>{node}};
}

// ---- 9: a full table ----

// Room for 5 nodes, 8 alive, each every 2 s for 30 s: the first 5 heard
// keep their places and their counts.
Case FullTable() {
  constexpr size_t kRoom = 5, kNodes = 8;
  constexpr uint32_t kCount = 15;
  std::vector<Mac> nodes;
  Lans lans;
  for (uint8_t i = 0; i < kNodes; ++i) {
    nodes.push_back(MacOf(15, static_cast<uint8_t>(i + 1)));
    Send(lans, Node(nodes.back()), Numbers(100 * (i + 1), kCount), {kT0 + 0.1 * i});
  }
  const std::vector<Mac> kept(nodes.begin(), nodes.begin() + kRoom);
  return {{Pcap("plant.pcap", lans.Both())},
          {"--read", "plant.pcap", "--json", "--max-nodes", std::to_string(kRoom)},
          0,
          Each(kept, With(kWhole, {{"frames", 2 * kCount}, {"state", "alive"}})),
          {{"table-full", std::nullopt}, {"heard", kRoom}, {"forgotten", 0}},
          std::nullopt,
          [=](const Outcome& o) {
            ExpectHolds({{"evicted", 0},
                         {"table", {{"full", true}, {"nodes", kRoom}, {"capacity", kRoom}, {"evicted", 0}}}},
                        o.Snapshot(), "snapshot");
            EXPECT_GT(Number(Get(Get(o.Snapshot(), "table"), "refused")), 0u);
            std::set<std::string> macs;
            for (const Mac& mac : kept) macs.insert(json(Text(mac)).dump());
            EXPECT_EQ(o.Macs(), macs);
          }};
}

// ---- 10: drops the capture recorded ----

// dumpcap on lanA and lanB of one host, its statistics at the end: lanB
// dropped 40 frames, and 40 of the node's frames are not in the file
// (every other one from its 11th to its 90th).
Case RecordedDrops() {
  const Mac node = MacOf(16, 1);
  constexpr uint32_t kCount = 100;
  constexpr uint64_t kDropped = 40;
  Lans lans;
  Send(lans, Node(node), Numbers(1, kCount),
       {.carried = [](char lan, size_t i) { return lan == 'A' || i < 10 || i >= 90 || i % 2 == 1; }});
  std::vector<TimedFrame> frames = lans.a;
  for (auto f : lans.b) {
    f.interface = 1;
    frames.push_back(f);
  }
  const double end = kT0 + 2.0 * kCount;
  const std::vector<testing_support::InterfaceStatistics> stats = {{end, 0, 0, std::nullopt},
                                                                   {end, 1, kDropped, std::nullopt}};
  return {{Pcapng("dumpcap.pcapng", frames, {"lanA", "lanB"}, stats)},
          {"--read", "dumpcap.pcapng", "--json"},
          0,
          {{node,
            {{"not_captured", kDropped},
             {"lost_both", 0},
             {"missed_one", 0},  // A carried every number: whether B did, its capture cannot tell
             {"lans", {{"A", {{"not_captured", 0}}}, {"B", {{"not_captured", kDropped}, {"missed", 0}}}}}}}},
          {{"not-captured", std::nullopt, {{"node", Text(node)}, {"lan", "B"}}}},
          std::nullopt,
          [=](const Outcome& o) {
            uint64_t said = 0;
            for (const auto& e : o.Events("not-captured", node)) said += Number(Get(e, "missing"));
            EXPECT_EQ(said, kDropped);
          }};
}

// ---- 11: habits ----

// -w - writes the supervision frames to standard output, as tcpdump does;
// the JSON then goes to standard error.
Case WriteToStandardOutput() {
  const Mac node = MacOf(17, 1);
  constexpr uint32_t kCount = 10;
  Lans lans;
  Send(lans, Node(node), Numbers(1, kCount));
  std::vector<TimedFrame> frames = lans.Both();
  frames.push_back({kT0 + 0.5, Bytes(60, 0xFF)});  // no supervision frame: not kept
  return {{Pcap("s.pcap", frames)},
          {"-r", "s.pcap", "-w", "-", "--json"},
          0,
          {},
          {},
          std::nullopt,
          [=](const Outcome& o) {
            EXPECT_FALSE(std::filesystem::exists(o.dir + "/-"));
            const Bytes out(o.run.out.begin(), o.run.out.end());
            ASSERT_GE(out.size(), 12u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x0A, 0x0D, 0x0D, 0x0A}));  // a section header
            // Its packets, block by block (this machine's byte order, little-endian).
            size_t packets = 0;
            for (size_t at = 0; at + 12 <= out.size();) {
              const auto word = [&](size_t i) {
                return uint32_t{out[i]} | uint32_t{out[i + 1]} << 8 | uint32_t{out[i + 2]} << 16 |
                       uint32_t{out[i + 3]} << 24;
              };
              const uint32_t length = word(at + 4);
              if (length < 12 || at + length > out.size()) {
                ADD_FAILURE() << "a block of length " << length << " at " << at;
                break;
              }
              if (word(at) == 6) ++packets;
              at += length;
            }
            EXPECT_EQ(packets, 2 * kCount);
            // The JSON on standard error, its lines among any messages.
            std::string json;
            std::istringstream err(o.run.err);
            for (std::string line; std::getline(err, line);) {
              if (line.rfind("{", 0) == 0) json += line + "\n";
            }
            Outcome told = o;
            told.lines = Lines(json);
            ExpectHolds(With(kWhole, {{"frames", 2 * kCount}}), told.Node(node), "on standard error");
            // Read back, it holds the node's frames.
            testing_support::WriteBytes(o.dir + "/out.pcapng", out);
            const Outcome back = o.Again({"-r", "out.pcapng", "--json"});
            ASSERT_EQ(back.run.exitStatus, 0) << back.run.err;
            ExpectHolds(With(kWhole, {{"frames", 2 * kCount}}), back.Node(node), "read back");
          }};
}

// A capture filter after the options, with -r, as tcpdump takes one.
Case FilterAfterTheOptions() {
  const Mac kept = MacOf(18, 1), other = MacOf(18, 2);
  Lans lans;
  Send(lans, Node(kept), Numbers(1, 10));
  Send(lans, Node(other), Numbers(1, 10), {kT0 + 0.5});
  return {{Pcap("s.pcap", lans.Both())},
          {"-r", "s.pcap", "--json", "ether", "src", Text(kept)},
          0,
          {{kept, With(kWhole, {{"frames", 20}})}},
          {{"heard", 1, {{"node", Text(kept)}}}},
          std::nullopt,
          [=](const Outcome& o) { EXPECT_EQ(o.Macs(), std::set<std::string>{json(Text(kept)).dump()}); }};
}

struct Row {
  const char* name;
  Case (*make)();
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"BothPortsOnLanA", BothPortsOnLanA},
    {"CrossWired", CrossWired},
    {"RedBoxWithOneCounter", RedBoxWithOneCounter},
    {"RedBoxWithACounterPerNode", RedBoxWithACounterPerNode},
    {"RotatedCaptures", RotatedCaptures},
    {"TwoHostsOverlapping", TwoHostsOverlapping},
    {"ClockAhead", ClockAhead},
    {"MirrorPortTwice", MirrorPortTwice},
    {"CookedOutgoingCopies", CookedOutgoingCopies},
    {"TwoDevicesOneMac", TwoDevicesOneMac},
    {"OneNodeTwoRedBoxes", OneNodeTwoRedBoxes},
    {"LanBEndsEarly", LanBEndsEarly},
    {"BootLoop", BootLoop},
    {"BackAtOneAfterSilence", BackAtOneAfterSilence},
    {"FullTable", FullTable},
    {"RecordedDrops", RecordedDrops},
    {"WriteToStandardOutput", WriteToStandardOutput},
    {"FilterAfterTheOptions", FilterAfterTheOptions},
};

class FieldSetup : public testing::TestWithParam<Row> {};

TEST_P(FieldSetup, GivesWhatHappenedOnTheWire) {
  const Case c = GetParam().make();
  TempDir dir;
  for (const Capture& capture : c.captures) Write(dir.path(), capture);
  // BEACONWATCH_KEEP_CAPTURES=DIR keeps each setup's files in DIR/<setup>,
  // to read them again by hand.
  if (const char* keep = getenv("BEACONWATCH_KEEP_CAPTURES")) {
    const std::string to = std::string(keep) + "/" + GetParam().name;
    testing_support::Shell("mkdir -p " + to + " && cp -a " + dir.path() + "/. " + to + "/");
  }
  const Outcome outcome = RunIn(dir.path(), c.args);
  ASSERT_EQ(outcome.run.exitStatus, c.status) << testing::PrintToString(c.args) << "\n" << outcome.run.err;
  for (const NodeTruth& truth : c.nodes) {
    const json node = outcome.Node(truth.mac);
    EXPECT_TRUE(node.is_object()) << Text(truth.mac) << " is not in the table";
    ExpectHolds(truth.fields, node, Text(truth.mac));
  }
  for (const EventTruth& truth : c.events) {
    const auto events = outcome.Events(truth.kind, truth.node);
    const std::string what = truth.kind + (truth.node ? " of " + Text(*truth.node) : "");
    if (truth.count) {
      EXPECT_EQ(events.size(), *truth.count) << what;
      for (const auto& event : events) ExpectHolds(truth.fields, event, what);
    } else {
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json& e) { return Holds(truth.fields, e); }))
          << what << " with " << truth.fields << ": " << json(events);
    }
  }
  c.more(outcome);
  if (c.problems) {
    // --problems lists the nodes with something to look into, and only those.
    std::vector<std::string> args = {"--problems"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome problems = RunIn(dir.path(), args);
    ASSERT_EQ(problems.run.exitStatus, 0) << problems.run.err;
    std::set<std::string> expected;
    for (const Mac& mac : *c.problems) expected.insert(json(Text(mac)).dump());
    EXPECT_EQ(problems.Macs(), expected) << "--problems";
  }
}

INSTANTIATE_TEST_SUITE_P(Plant, FieldSetup, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
