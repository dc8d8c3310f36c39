// SPDX-License-Identifier: Apache-2.0
// The Linux kernel's own HSR and PRP as BeaconWatch's peer. Debian's kernel
// boots under qemu (no KVM) with eight virtio NICs on taps in a namespace of
// the test's own and makes four devices: HSR version 0, HSR version 1, PRP,
// and a RedBox (HSR version 1) with three nodes behind its interlink
// (kernel_peer.sh). The taps' frames are captured; BeaconWatch must show
// each device as the kernel says it is (`ip -d link`, debugfs), the
// RedBox's proxied nodes with the one counter the kernel numbers all its
// frames from and no loss, report none of the frames as malformed, and read
// every frame as tshark does.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"
#include "tests/support/tshark_fields.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::Shell;
using testing_support::TestBed;

constexpr int kNics = 8;
// How long the devices send before the guest reports: the RedBox announces
// its proxied nodes every 2 s, some five times in this.
constexpr int kGuestSeconds = 12;

// The RedBox's interlink and the nodes behind it (kernel_peer.sh).
const std::string kInterlinkMac = "02:4b:50:00:01:00";
const std::vector<std::string> kProxied = {"02:4b:50:00:02:01", "02:4b:50:00:02:02", "02:4b:50:00:02:03"};

std::string Tap(int nic) { return "kp" + std::to_string(nic); }
std::string NicMac(int nic) { return "02:4b:50:00:00:0" + std::to_string(nic); }

// What the guest's console says of one device.
struct KernelDevice {
  std::string mac;          // its own address (link/ether)
  std::string slave1, slave2;
  unsigned sequence = 0;    // its frame counter when printed
  std::string supervision;  // the supervision frames' destination
  std::string proto;        // 0 HSR, 1 PRP
  std::string table;        // "HSR" or "PRP": the debugfs node table's heading
};

std::optional<KernelDevice> ParseDevice(const std::string& console, const std::string& name) {
  const auto from = console.find("kernel-peer: device " + name + "\n");
  if (from == std::string::npos) return std::nullopt;
  const auto to = console.find("kernel-peer: device ", from + 1);
  const std::string part = console.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::smatch m;
  KernelDevice d;
  if (!std::regex_search(part, m, std::regex("link/ether ([0-9a-f:]{17})"))) return std::nullopt;
  d.mac = m[1];
  if (!std::regex_search(part, m,
                         std::regex("hsr slave1 (\\S+) slave2 (\\S+) sequence (\\d+) supervision "
                                    "([0-9a-f:]{17}) proto (\\d+)"))) {
    return std::nullopt;
  }
  d.slave1 = m[1];
  d.slave2 = m[2];
  d.sequence = static_cast<unsigned>(std::stoul(m[3]));
  d.supervision = m[4];
  d.proto = m[5];
  if (std::regex_search(part, m, std::regex("Node Table entries for \\((\\w+)\\) device"))) d.table = m[1];
  return d;
}

// `number` is what a counter of the device's read a little before `later`
// (the counters wrap; a few dozen of the device's frames in between).
bool CountsBefore(unsigned number, unsigned later) {
  const unsigned behind = (later - number) & 0xFFFF;
  return behind >= 1 && behind <= 256;
}
// `number` is a value the device's frame counter had within a few dozen
// frames of `printed`, before or after it was printed.
bool CountsNear(unsigned number, unsigned printed) {
  return number == printed || CountsBefore(number, printed) || CountsBefore(printed, number);
}

// One boot of the guest serves every test: its console, its capture and
// what BeaconWatch read from it.
struct KernelRun {
  bool tried = false;
  std::string skipped;  // why it cannot run here
  bool booted = false;  // the guest ran its course and the capture was read
  std::unique_ptr<testing_support::TempDir> temp;
  std::string capture;
  std::string console;
  std::vector<json> frames;
  std::vector<json> events;  // all but frames and snapshots
  json snapshot;
};

void Boot(KernelRun& run) {
  if (auto why = TestBed::Unavailable()) return void(run.skipped = *why);
  if (Shell("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
    return void(run.skipped = "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)");
  }
  if (Shell("command -v dumpcap >/dev/null 2>&1") != 0) return void(run.skipped = "dumpcap (Wireshark's capture) is missing");
  if (auto why = testing_support::TsharkUnavailable()) return void(run.skipped = *why);
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return void(run.skipped = "no /dev/net/tun for the guest's NICs");

  // The kernel and the initramfs; the first run fetches the kernel. The
  // limits here only catch a hang, and together stay below the test's own
  // (30 min): a fetch of some 100 MB, a boot of some 10 s under TCG on a
  // quiet machine.
  const auto ready = testing_support::RunProcess(
      {"/usr/bin/env", "bash", KERNEL_PEER_SCRIPT, KERNEL_PEER_CACHE, KERNEL_PEER_GUEST}, {}, 15min);
  if (ready.exitStatus == 77) return void(run.skipped = ready.err);
  ASSERT_EQ(ready.exitStatus, 0) << ready.err;
  std::istringstream paths(ready.out);
  std::string kernel, initramfs;
  std::getline(paths, kernel);
  std::getline(paths, initramfs);

  TestBed bed;
  run.temp = std::make_unique<testing_support::TempDir>();
  const testing_support::TempDir& temp = *run.temp;
  for (int nic = 0; nic < kNics; ++nic) {
    bed.Ip("tuntap add dev " + Tap(nic) + " mode tap");
    bed.Ip("link set " + Tap(nic) + " up");
  }
  run.capture = temp / "kernel.pcapng";
  const std::string& capture = run.capture;
  ProcessOptions inBed;
  inBed.netns = bed.host();
  std::vector<std::string> dumpcap = {"/usr/bin/env", "dumpcap", "-q", "-w", capture};
  for (int nic = 0; nic < kNics; ++nic) {
    dumpcap.push_back("-i");
    dumpcap.push_back(Tap(nic));
  }
  Process capturing(dumpcap, inBed);
  // dumpcap writes the file's head once it listens on every interface.
  ASSERT_TRUE(testing_support::Eventually([&] {
    std::error_code error;
    return std::filesystem::file_size(capture, error) > 0 && !error;
  })) << "dumpcap does not capture";

  std::vector<std::string> qemu = {"/usr/bin/env", "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nodefaults",
                                   "-no-user-config", "-display", "none", "-serial", "stdio", "-no-reboot",
                                   "-kernel", kernel, "-initrd", initramfs, "-append",
                                   "console=ttyS0 quiet panic=-1 kernel_peer.seconds=" + std::to_string(kGuestSeconds)};
  for (int nic = 0; nic < kNics; ++nic) {
    const std::string id = "n" + std::to_string(nic);
    qemu.push_back("-netdev");
    qemu.push_back("tap,id=" + id + ",ifname=" + Tap(nic) + ",script=no,downscript=no");
    qemu.push_back("-device");
    qemu.push_back("virtio-net-pci,netdev=" + id + ",mac=" + NicMac(nic) + ",romfile=");
  }
  const auto booting = std::chrono::steady_clock::now();
  Process guest(qemu, inBed);
  ASSERT_TRUE(guest.WaitForOutput("kernel-peer: up", 5min)) << guest.Output();
  const double bootSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - booting).count();
  const auto ended = guest.Wait(5min);
  run.console = ended.out.empty() ? guest.Output() : ended.out;
  std::string& console = run.console;
  std::erase(console, '\r');  // the serial line's ends
  ASSERT_NE(console.find("kernel-peer: done"), std::string::npos) << console << ended.err;
  capturing.Stop(SIGINT);
  for (int nic = 0; nic < kNics; ++nic) bed.Ip("link del " + Tap(nic));
  std::cout << "guest booted to its devices in " << bootSeconds << " s (TCG)\n";
  ::testing::Test::RecordProperty("boot_seconds", std::to_string(bootSeconds));

  const auto watched = testing_support::RunProcess(
      {testing_support::BinaryPath("BeaconWatch"), "--read", capture, "--json", "--frames"});
  ASSERT_EQ(watched.exitStatus, 0) << watched.err;
  std::istringstream lines(watched.out);
  for (std::string line; std::getline(lines, line);) {
    const json object = json::parse(line);
    if (object["event"] == "frame") {
      run.frames.push_back(object);
    } else if (object["event"] == "snapshot") {
      run.snapshot = object;
    } else {
      run.events.push_back(object);
    }
  }
  ASSERT_TRUE(run.snapshot.is_object()) << watched.out;
  run.booted = true;
}

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    static KernelRun once;
    if (!once.tried) {
      once.tried = true;
      Boot(once);
    }
    if (!once.skipped.empty()) GTEST_SKIP() << once.skipped;
    ASSERT_TRUE(once.booted) << "the guest did not run its course (the first test says why)";
    run = &once;
  }

  // The events about these nodes: the kernel's devices are sound, so
  // nothing but that they are heard (no gap, no loss, no alarm).
  void ExpectOnlyHeard(const std::vector<std::string>& macs) {
    for (const auto& event : run->events) {
      const std::string node = event.value("node", "");
      if (std::find(macs.begin(), macs.end(), node) == macs.end()) continue;
      EXPECT_EQ(event["event"], "heard") << event.dump();
    }
  }

  // A failed test's capture is kept beside the kernel, for a look with
  // BeaconWatch or Wireshark.
  void TearDown() override {
    if (!HasFailure() || run == nullptr) return;
    const std::string kept = std::string(KERNEL_PEER_CACHE) + "/failed-" + std::to_string(getpid()) + ".pcapng";
    std::error_code error;
    std::filesystem::copy_file(run->capture, kept, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::cout << "the capture is kept in " << kept << "\n";
  }

  KernelRun* run = nullptr;
};

TEST_F(KernelPeer, EveryDeviceOfTheKernelsIsInTheTableAsItAnnouncesItself) {
  const std::string& console = run->console;
  const std::vector<json>& frames = run->frames;
  const json& snapshot = run->snapshot;
  EXPECT_EQ(console.find("insmod"), std::string::npos) << console;
  EXPECT_TRUE(snapshot["malformed"].empty()) << snapshot.dump();
  // Events that name no node (none today) or a node of these devices.
  for (const auto& event : run->events) {
    if (!event.contains("node")) ADD_FAILURE() << event.dump();
  }
  ExpectOnlyHeard({NicMac(0), NicMac(2), NicMac(4)});

  const struct {
    const char* device;
    int firstNic;
    const char* proto;
    const char* table;
    const char* type;
    int version;
    std::vector<int> nodeTlvs;
    std::vector<std::string> lans;
  } devices[] = {
      {"hsr0", 0, "0", "HSR", "DANH", 0, {22, 23}, {Tap(0), Tap(1)}},
      {"hsr1", 2, "0", "HSR", "DANH", 1, {23}, {"A", "B"}},
      {"prp0", 4, "1", "PRP", "DANP", 1, {20}, {"A", "B"}},
  };
  for (const auto& expected : devices) {
    SCOPED_TRACE(expected.device);
    const auto kernelSays = ParseDevice(console, expected.device);
    ASSERT_TRUE(kernelSays) << console;
    const KernelDevice& k = *kernelSays;
    // What the kernel says of its device, as the guest made it.
    EXPECT_EQ(k.slave1, "eth" + std::to_string(expected.firstNic));
    EXPECT_EQ(k.slave2, "eth" + std::to_string(expected.firstNic + 1));
    EXPECT_EQ(k.mac, NicMac(expected.firstNic));
    EXPECT_EQ(k.supervision, "01:15:4e:00:01:2d");
    EXPECT_EQ(k.proto, expected.proto);
    EXPECT_EQ(k.table, expected.table);

    // BeaconWatch's table.
    json node;
    for (const auto& n : snapshot["nodes"]) {
      if (n["mac"] == k.mac) node = n;
    }
    ASSERT_TRUE(node.is_object()) << snapshot.dump();
    EXPECT_EQ(node["type"], expected.type);
    EXPECT_EQ(node["version"], expected.version);
    EXPECT_EQ(node["destination"], k.supervision);
    EXPECT_FALSE(node.contains("mac_b")) << "the kernel announces one MAC: " << node.dump();
    EXPECT_FALSE(node.contains("redbox"));
    // Its two ports, in the order first heard.
    std::vector<std::string> interfaces = node["interfaces"];
    std::sort(interfaces.begin(), interfaces.end());
    EXPECT_EQ(interfaces, (std::vector<std::string>{Tap(expected.firstNic), Tap(expected.firstNic + 1)})) << node.dump();
    EXPECT_EQ(node["missing"], 0) << node.dump();
    EXPECT_EQ(node["restarts"], 0) << node.dump();
    EXPECT_EQ(node["repeats"], 0) << node.dump();
    EXPECT_EQ(node["malformed"], 0);
    EXPECT_EQ(node["state"], "alive");
    std::vector<std::string> lans;
    for (const auto& lan : node["lans"]) lans.push_back(lan["lan"]);
    std::sort(lans.begin(), lans.end());
    EXPECT_EQ(lans, expected.lans) << node.dump();

    // Its frames, one by one: the numbering the kernel gives them.
    std::map<std::string, std::vector<json>> byInterface;
    for (const auto& f : frames) {
      if (f["mac_a"] == k.mac) byInterface[f["interface"]].push_back(f);
    }
    ASSERT_EQ(byInterface.size(), 2u);
    for (const auto& [interface, sent] : byInterface) {
      SCOPED_TRACE(interface);
      ASSERT_GE(sent.size(), 3u);
      for (size_t i = 0; i < sent.size(); ++i) {
        const json& f = sent[i];
        EXPECT_EQ(f["version"], expected.version);
        EXPECT_NE(std::find(expected.nodeTlvs.begin(), expected.nodeTlvs.end(), f["tlvs"][0]["type"].get<int>()),
                  expected.nodeTlvs.end())
            << f.dump();
        ASSERT_TRUE(f.contains("sequence")) << f.dump();
        const unsigned number = f["sequence"];
        if (expected.version == 0) {
          // The device's frame counter, shared with its other traffic.
          EXPECT_TRUE(CountsNear(number, k.sequence)) << number << " / " << k.sequence;
          if (i > 0) {
            EXPECT_TRUE(CountsBefore(sent[i - 1]["sequence"], number)) << f.dump();
          }
        } else {
          // A counter of its own, one step a frame; the frame counter in
          // the HSR tag or the PRP trailer.
          if (i > 0) {
            EXPECT_EQ(number, (sent[i - 1]["sequence"].get<unsigned>() + 1) & 0xFFFF);
          }
          const json& carrier = f.contains("hsr") ? f["hsr"] : f["trailer"];
          ASSERT_TRUE(carrier.is_object()) << f.dump();
          EXPECT_TRUE(CountsNear(carrier["sequence"], k.sequence)) << f.dump();
        }
      }
    }
  }

  // tshark reads every frame alike (version 0's number apart).
  const auto ws = testing_support::TsharkFields(run->capture, run->temp->path());
  std::map<int, json> ours;
  for (const auto& f : frames) ours[f["frame"].get<int>()] = f;
  for (const auto& [number, row] : ws) {
    // HSR version 0 tags the device's other frames with EtherType 88FB too
    // (to 33:33:..., its IPv6 traffic); tshark reads those as supervision
    // frames, BeaconWatch rightly not.
    if (testing_support::TsharkReadSupervision(row) && row.at("eth.dst").rfind("01:15:4e:00:01:", 0) == 0) {
      EXPECT_TRUE(ours.count(number)) << "tshark alone read frame " << number << " from " << row.at("eth.src");
    }
  }
  for (const auto& f : frames) {
    SCOPED_TRACE(f.dump());
    const auto row = ws.find(f["frame"].get<int>());
    ASSERT_NE(row, ws.end());
    testing_support::ExpectSameFields(f, row->second);
  }
}

// The RedBox, hsr2: its own node on its two ring ports, and the three nodes
// behind its interlink, which it announces from the interlink's address
// with a RedBox TLV naming it, numbering its own frames and every proxied
// node's from one counter. Nothing is lost: every number the counter gave is
// on both ports (checked here from the frames themselves), so any loss
// BeaconWatch told would be false.
TEST_F(KernelPeer, ARedBoxsProxiedNodesAndItsOneCounterWithNoFalseLoss) {
  const std::string& console = run->console;
  const std::vector<json>& frames = run->frames;
  const json& snapshot = run->snapshot;
  EXPECT_EQ(console.find("kernel-peer: no RedBox"), std::string::npos) << console;
  std::vector<std::string> ours = kProxied;
  ours.push_back(NicMac(6));
  ours.push_back(kInterlinkMac);
  ExpectOnlyHeard(ours);
  const auto kernelSays = ParseDevice(console, "hsr2");
  ASSERT_TRUE(kernelSays) << console;
  EXPECT_EQ(kernelSays->mac, NicMac(6));
  EXPECT_EQ(kernelSays->slave1, "eth6");
  EXPECT_EQ(kernelSays->slave2, "eth7");
  std::map<std::string, json> nodes;
  for (const auto& n : snapshot["nodes"]) nodes[n["mac"]] = n;
  const std::vector<std::string> ringPorts = {Tap(6), Tap(7)};
  // By value: a field not there reads as null.
  const auto expectHeardWhole = [&](json node) {
    std::vector<std::string> interfaces = node["interfaces"];
    std::sort(interfaces.begin(), interfaces.end());
    EXPECT_EQ(interfaces, ringPorts) << node.dump();
    std::vector<std::string> lans;
    for (json lan : node["lans"]) {
      lans.push_back(lan["lan"]);
      EXPECT_EQ(lan["missed"], 0) << node.dump();
    }
    std::sort(lans.begin(), lans.end());
    EXPECT_EQ(lans, (std::vector<std::string>{"A", "B"})) << node.dump();
    for (const char* count : {"missing", "lost_both", "missed_one", "missed_unknown", "restarts", "repeats",
                              "renumberings", "conflicts", "malformed"}) {
      EXPECT_EQ(node[count], 0) << count << ": " << node.dump();
    }
    EXPECT_EQ(node["state"], "alive") << node.dump();
  };

  // Its own node: a DANH like hsr1, no RedBox TLV in its frames.
  ASSERT_TRUE(nodes.count(NicMac(6))) << snapshot.dump();
  json own = nodes[NicMac(6)];
  EXPECT_EQ(own["type"], "DANH") << own.dump();
  EXPECT_EQ(own["version"], 1);
  EXPECT_FALSE(own.contains("redbox")) << own.dump();
  expectHeardWhole(own);

  // The RedBox's own frames take their numbers from the one counter: it is
  // judged there, on its own node's row.
  EXPECT_EQ(own["counter"], "shared") << own.dump();

  // The proxied nodes, their numbers judged at the RedBox's own node.
  uint64_t proxiedFrames = 0;
  for (const auto& mac : kProxied) {
    SCOPED_TRACE(mac);
    ASSERT_TRUE(nodes.count(mac)) << snapshot.dump();
    json vdan = nodes[mac];
    EXPECT_EQ(vdan["type"].get<std::string>().rfind("VDAN", 0), 0u) << vdan.dump();
    EXPECT_EQ(vdan["version"], 1);
    EXPECT_EQ(vdan["redbox"], kInterlinkMac) << vdan.dump();
    EXPECT_EQ(vdan["counter"], "shared") << vdan.dump();
    EXPECT_EQ(vdan["counted_by"], NicMac(6)) << vdan.dump();
    EXPECT_GE(vdan["frames"].get<uint64_t>(), 6u) << vdan.dump();  // three rounds or more, on two ports
    expectHeardWhole(vdan);
    proxiedFrames += vdan["frames"].get<uint64_t>();
  }
  // Nothing else announced: the interlink's own address is no proxied node.
  for (const auto& [mac, node] : nodes) {
    if (node.contains("redbox")) {
      EXPECT_NE(std::find(kProxied.begin(), kProxied.end(), mac), kProxied.end()) << node.dump();
    }
  }

  // The frames: the proxied nodes' from the interlink's address with the
  // RedBox TLV; on each port the numbers of the RedBox's own frames and
  // of its proxied nodes' together run without a gap (one counter).
  std::map<std::string, std::vector<unsigned>> numbers;
  for (const auto& f : frames) {
    const bool proxied = std::find(kProxied.begin(), kProxied.end(), f["mac_a"]) != kProxied.end();
    if (!proxied && f["mac_a"] != NicMac(6)) continue;
    if (proxied) {
      EXPECT_EQ(f["source"], kInterlinkMac) << f.dump();
      EXPECT_EQ(f.value("redbox", ""), kInterlinkMac) << f.dump();
    }
    numbers[f["interface"]].push_back(f["sequence"]);
  }
  ASSERT_EQ(numbers.size(), 2u);
  for (auto& [port, sent] : numbers) {
    SCOPED_TRACE(port);
    ASSERT_GE(sent.size(), 12u);
    // In the counter's order from the first frame heard (it may wrap).
    const unsigned first = sent.front();
    std::sort(sent.begin(), sent.end(),
              [&](unsigned x, unsigned y) { return ((x - first) & 0xFFFF) < ((y - first) & 0xFFFF); });
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], (sent[i - 1] + 1) & 0xFFFF) << "the kernel's counter skipped";
    }
  }
  uint64_t lost = 0;
  for (const auto& mac : kProxied) lost += nodes[mac]["lost_both"].get<uint64_t>();
  std::cout << "RedBox: " << numbers.begin()->second.size() << " frames a port from one counter; "
            << kProxied.size() << " proxied nodes, " << proxiedFrames << " frames, lost on both " << lost
            << "; its own node lost on both " << own["lost_both"] << "\n";
}

}  // namespace
