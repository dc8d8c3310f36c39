// SPDX-License-Identifier: Apache-2.0
// kernel-peer-guest: the two things the kernel peer's guest needs that its
// BusyBox and the machine's iproute2 cannot do, linked statically so that it
// runs in the guest's initramfs (kernel_peer.sh):
//
//   kernel-peer-guest redbox NAME SLAVE1 SLAVE2 INTERLINK SUPERVISION VERSION
//       makes an HSR device with an interlink (a RedBox) over rtnetlink, as
//       `ip link add NAME type hsr slave1 .. slave2 .. interlink ..
//       supervision .. version ..` does with an iproute2 that knows
//       interlinks;
//   kernel-peer-guest send INTERFACE PERIOD-MS MAC...
//       sends one plain Ethernet frame (broadcast, EtherType 88B5) from each
//       MAC out of INTERFACE every PERIOD-MS milliseconds, until killed: the
//       nodes behind a RedBox's interlink, which it learns as proxied nodes.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The hsr link attributes past those of older kernel headers.
constexpr uint16_t kHsrInterlink = 8;  // IFLA_HSR_INTERLINK, from Linux 6.11

int Fail(const char* what) {
  std::fprintf(stderr, "kernel-peer-guest: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// An rtnetlink message built attribute by attribute; nests are closed in
// the order opened.
class Message {
 public:
  explicit Message(uint16_t type, uint16_t flags) {
    Put(nlmsghdr{0, type, static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK), 1, 0});
    Put(ifinfomsg{});
  }
  void Attribute(uint16_t type, const void* data, size_t size) {
    const rtattr head{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    Put(head);
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    bytes_.resize(Align(bytes_.size()));
  }
  void U32(uint16_t type, uint32_t value) { Attribute(type, &value, sizeof value); }
  void U8(uint16_t type, uint8_t value) { Attribute(type, &value, sizeof value); }
  void Text(uint16_t type, const std::string& text) { Attribute(type, text.c_str(), text.size() + 1); }
  size_t Open(uint16_t type) {
    const size_t at = bytes_.size();
    Put(rtattr{0, type});
    return at;
  }
  void Close(size_t at) {
    auto* head = reinterpret_cast<rtattr*>(bytes_.data() + at);
    head->rta_len = static_cast<unsigned short>(bytes_.size() - at);
  }
  std::vector<uint8_t>& Done() {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    return bytes_;
  }

 private:
  static size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }
  template <typename T>
  void Put(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
    bytes_.resize(Align(bytes_.size()));
  }
  std::vector<uint8_t> bytes_;
};

int Index(const char* name) {
  const unsigned index = if_nametoindex(name);
  if (index == 0) std::fprintf(stderr, "kernel-peer-guest: no interface %s\n", name);
  return static_cast<int>(index);
}

int MakeRedBox(char** argv) {
  const int slave1 = Index(argv[1]), slave2 = Index(argv[2]), interlink = Index(argv[3]);
  if (slave1 == 0 || slave2 == 0 || interlink == 0) return 1;
  Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  m.Text(IFLA_IFNAME, argv[0]);
  const size_t info = m.Open(IFLA_LINKINFO);
  m.Text(IFLA_INFO_KIND, "hsr");
  const size_t data = m.Open(IFLA_INFO_DATA);
  m.U32(IFLA_HSR_SLAVE1, static_cast<uint32_t>(slave1));
  m.U32(IFLA_HSR_SLAVE2, static_cast<uint32_t>(slave2));
  m.U32(kHsrInterlink, static_cast<uint32_t>(interlink));
  m.U8(IFLA_HSR_MULTICAST_SPEC, static_cast<uint8_t>(std::atoi(argv[4])));
  m.U8(IFLA_HSR_VERSION, static_cast<uint8_t>(std::atoi(argv[5])));
  m.Close(data);
  m.Close(info);
  const auto& bytes = m.Done();

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail("netlink socket");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail("RTM_NEWLINK");
  }
  std::array<uint8_t, 8192> answer{};
  const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return Fail("netlink answer");
  const auto* head = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (head->nlmsg_type != NLMSG_ERROR) {
    std::fprintf(stderr, "kernel-peer-guest: netlink answered type %u\n", head->nlmsg_type);
    return 1;
  }
  const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
  if (error->error != 0) {
    errno = -error->error;
    return Fail("cannot make the RedBox");
  }
  close(fd);
  return 0;
}

bool ParseMac(const char* text, std::array<uint8_t, 6>& mac) {
  unsigned b[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return true;
}

int Send(int argc, char** argv) {
  const int index = Index(argv[0]);
  if (index == 0) return 1;
  const long period = std::atol(argv[1]);
  std::vector<std::array<uint8_t, 60>> frames;
  for (int i = 2; i < argc; ++i) {
    std::array<uint8_t, 60> frame{};
    std::array<uint8_t, 6> mac{};
    if (!ParseMac(argv[i], mac)) {
      std::fprintf(stderr, "kernel-peer-guest: not a MAC: %s\n", argv[i]);
      return 1;
    }
    std::memset(frame.data(), 0xFF, 6);
    std::memcpy(frame.data() + 6, mac.data(), 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    std::memcpy(frame.data() + 14, "kernel-peer SAN", 15);
    frames.push_back(frame);
  }
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("packet socket");
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  const timespec pause{period / 1000, (period % 1000) * 1000000};
  for (;;) {
    for (const auto& frame : frames) {
      if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        return Fail("send");
      }
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "redbox" && argc == 8) return MakeRedBox(argv + 2);
  if (command == "send" && argc >= 5) return Send(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: kernel-peer-guest redbox NAME SLAVE1 SLAVE2 INTERLINK SUPERVISION VERSION\n"
               "       kernel-peer-guest send INTERFACE PERIOD-MS MAC...\n");
  return 2;
}
