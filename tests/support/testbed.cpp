// SPDX-License-Identifier: Apache-2.0
#include "tests/support/testbed.h"

#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Every namespace name is this prefix, then the creating process's id, then more text. SweepStale
// reads the id back from that position: for "bctest-1234-0-h", atoi reads "1234-0-h", stops at the
// first dash and gives 1234.
constexpr char kPrefix[] = "bctest-";

// Numbers the test beds made by this process, so each gets distinct names even when several are
// made one after another. It is atomic, so test beds made on different threads also differ.
std::atomic<int> counter{0};

// Namespaces of earlier runs whose process is gone (a test killed halfway).
void SweepStale() {
  // If popen fails, nothing is swept and the new test bed is still made.
  FILE* list = popen("ip netns list 2>/dev/null", "r");
  if (list == nullptr) return;
  char line[256];
  std::vector<std::string> stale;
  while (fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    // Only the first word of each listed line is kept as the namespace name.
    name = name.substr(0, name.find_first_of(" \n"));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // A name whose text after the prefix does not start with a digit gives 0 and is left alone.
    const int pid = atoi(name.c_str() + sizeof kPrefix - 1);
    // Signal 0 only checks that the process exists. A non-zero result is taken to mean its run is
    // gone.
    if (pid > 0 && kill(pid, 0) != 0) stale.push_back(name);
  }
  pclose(list);
  // The deletions are collected first and run only after the listing has been closed.
  for (const auto& name : stale) Shell("ip netns del " + name + " 2>/dev/null");
}

}  // namespace

int Shell(const std::string& command) {
  const int status = system(command.c_str());
  // A command that did not exit normally (killed by a signal, for example) gives -1. Callers treat
  // that as a failure, like any non-zero status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> TestBed::Unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  // The probe name carries this process's id. If the probe is ever left behind, a later SweepStale
  // removes it like any stale namespace once this process is gone.
  const std::string probe = std::string(kPrefix) + std::to_string(getpid()) + "-probe";
  if (Shell("ip netns add " + probe + " >/dev/null 2>&1") != 0) return "'ip netns add' is not available here";
  Shell("ip netns del " + probe);
  return std::nullopt;
}

TestBed::TestBed() {
  SweepStale();
  // For example, the third test bed of process 1234 is "bctest-1234-2", with namespaces
  // "bctest-1234-2-h" and "bctest-1234-2-p".
  const std::string id = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
  host_ = id + "-h";
  peer_ = id + "-p";
  // If the host namespace was made but the peer one failed, the host one is deleted here. A
  // constructor that throws never runs the destructor.
  if (Shell("ip netns add " + host_) != 0 || Shell("ip netns add " + peer_) != 0) {
    Shell("ip netns del " + host_ + " 2>/dev/null");
    throw std::runtime_error("cannot create the test namespaces");
  }
  // Loopback starts down in a new namespace, so it is brought up in both.
  Ip("link set lo up");
  Ip("link set lo up", true);
}

TestBed::~TestBed() {
  Shell("ip netns del " + host_ + " 2>/dev/null");
  Shell("ip netns del " + peer_ + " 2>/dev/null");
}

void TestBed::Ip(const std::string& args, bool inPeer) {
  // "ip -n" runs the command inside the chosen namespace. Only standard output is discarded, so
  // error messages still show.
  const std::string command = "ip -n " + (inPeer ? peer_ : host_) + " " + args;
  if (Shell(command + " >/dev/null") != 0) throw std::runtime_error("failed: " + command);
}

void TestBed::AddCard(const std::string& name, bool withGateway) {
  const std::string peer = PeerOf(name);
  // The "netns" clause creates the peer end directly in the peer namespace, leaving only `name` in
  // the host namespace.
  Ip("link add " + name + " type veth peer name " + peer + " netns " + peer_);
  Ip("link set " + name + " up");
  Ip("link set " + peer + " up", true);
  if (!withGateway) return;
  // Addresses from the benchmarking range, used only inside these namespaces.
  const int subnet = ++subnets_;
  const std::string net = "198.18." + std::to_string(subnet) + ".";
  Ip("addr add " + net + "2/24 dev " + name);
  Ip("addr add " + net + "1/24 dev " + peer, true);
  // The metric is the subnet number, so the default routes of several cards can coexist. The route
  // with metric 1, from the first gateway card, is preferred.
  Ip("route add default via " + net + "1 dev " + name + " metric " + std::to_string(subnet));
}

InNamespace::InNamespace(const std::string& netns) {
  // The current namespace is opened before leaving it, so the destructor can return to it.
  own_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread into the namespace.
  const bool entered = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  if (!entered) throw std::runtime_error("cannot enter namespace " + netns);
}

InNamespace::~InNamespace() {
  // A destructor cannot report the failure by throwing, so the process stops instead.
  if (setns(own_, CLONE_NEWNET) != 0) abort();  // the rest of the run would be in the wrong namespace
  close(own_);
}

Mac TestBed::MacOf(const std::string& card) {
  // The card exists only in the host namespace, so its address file is read from inside it.
  const std::string command = "ip netns exec " + host_ + " cat /sys/class/net/" + card + "/address";
  FILE* pipe = popen(command.c_str(), "r");
  Mac mac{};
  unsigned b[6] = {};
  if (pipe != nullptr) {
    if (fscanf(pipe, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
      pclose(pipe);
      throw std::runtime_error("no MAC address for " + card);
    }
    pclose(pipe);
  }
  for (int i = 0; i < 6; ++i) mac[static_cast<size_t>(i)] = static_cast<uint8_t>(b[i]);
  return mac;
}

int RawSocketOn(const std::string& netns, const std::string& card) {
  // The namespace is entered only while `inside` lives. The socket is created inside it and stays
  // bound to that namespace's card after the function returns.
  InNamespace inside(netns);
  // With protocol 0, a packet socket receives no frames, so this one only sends.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_ifindex = static_cast<int>(if_nametoindex(card.c_str()));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot open a raw socket on " + card);
  }
  // The send buffer is forced to 4 MiB. SO_SNDBUFFORCE lets root go past the system maximum. Its
  // result is not checked, so a refusal leaves the default buffer.
  const int room = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  return fd;
}

FrameInjector::FrameInjector(const std::string& netns, const std::string& card)
    : fd_(RawSocketOn(netns, card)), card_(card) {}

FrameInjector::~FrameInjector() { close(fd_); }

void FrameInjector::Send(const std::vector<uint8_t>& frame) {
  // A partial send counts as a failure, just like an error.
  if (send(fd_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
    throw std::runtime_error("cannot send a frame on " + card_ + ": " + std::strerror(errno));
  }
}

}  // namespace testing_support
