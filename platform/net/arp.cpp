// SPDX-License-Identifier: Apache-2.0
#include "platform/net/arp.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/if_ether.h>
#include <netpacket/packet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/netlink.h"

namespace platform {
namespace {

// Where the kernel would send a packet for the target: the output interface and the preferred
// source address.
struct Route {
  int interface = 0;
  uint32_t source = 0;  // network byte order; 0 when the route names none
};

// A non-dump RTM_GETROUTE for a /32 destination asks the kernel to look up the route it would use
// for ip, which is in network byte order; true only when the answer names an output interface.
bool RouteTo(RtNetlink& netlink, uint32_t ip, Route& route) {
  nlmsghdr* request = netlink.Begin(RTM_GETROUTE, 0);
  auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  header->rtm_family = AF_INET;
  header->rtm_dst_len = 32;
  mnl_attr_put(request, RTA_DST, sizeof ip, &ip);
  bool found = false;
  const bool ok = netlink.Run([&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto attributes = NetlinkAttributes(message, sizeof(rtmsg), RTA_MAX);
    if (attributes[RTA_OIF] == nullptr) return;
    route.interface = static_cast<int>(mnl_attr_get_u32(attributes[RTA_OIF]));
    if (attributes[RTA_PREFSRC] != nullptr) route.source = mnl_attr_get_u32(attributes[RTA_PREFSRC]);
    found = true;
  });
  return ok && found;
}

bool FromNeighbourTable(RtNetlink& netlink, int interface, uint32_t ip, MacAddress& mac) {
  nlmsghdr* request = netlink.Begin(RTM_GETNEIGH, NLM_F_DUMP);
  auto* header = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
  header->ndm_family = AF_INET;
  // Neighbour states that carry a usable link-layer address; entries that are still incomplete or
  // have failed are passed over.
  constexpr uint16_t kResolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
  bool found = false;
  netlink.Run([&](const nlmsghdr* message) {
    // The first match wins; the rest of the dump is still read but ignored.
    if (found || message->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* neighbour = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
    if (neighbour->ndm_ifindex != interface || !(neighbour->ndm_state & kResolved)) return;
    const auto attributes = NetlinkAttributes(message, sizeof(ndmsg), NDA_MAX);
    const nlattr* dst = attributes[NDA_DST];
    const nlattr* lladdr = attributes[NDA_LLADDR];
    // Needs an IPv4 destination equal to ip and a link-layer address at least as long as mac.
    if (dst == nullptr || lladdr == nullptr || mnl_attr_get_payload_len(dst) != 4 ||
        mnl_attr_get_payload_len(lladdr) < mac.size() || memcmp(mnl_attr_get_payload(dst), &ip, 4) != 0) {
      return;
    }
    memcpy(mac.data(), mnl_attr_get_payload(lladdr), mac.size());
    found = true;
  });
  return found;
}

// The 28-byte body of an Ethernet/IPv4 ARP packet, packed so that no padding falls between the
// fields.
struct ArpPacket {
  arphdr header;
  uint8_t senderMac[6];
  uint8_t senderIp[4];
  uint8_t targetMac[6];
  uint8_t targetIp[4];
} __attribute__((packed));

bool ByRequest(int interface, uint32_t source, uint32_t ip, MacAddress& mac, std::chrono::milliseconds wait) {
  // A SOCK_DGRAM packet socket lets the kernel build the Ethernet header from the destination
  // given to sendto, so only the ARP body is written and read.
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return false;
  bool found = false;
  ifreq ifr{};
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = interface;
  // The interface name is needed to ask for the interface's own hardware address, which goes into
  // the request as the sender address.
  if (if_indextoname(static_cast<unsigned>(interface), ifr.ifr_name) != nullptr && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) == 0) {
    ArpPacket request{};
    request.header.ar_hrd = htons(ARPHRD_ETHER);
    request.header.ar_pro = htons(ETH_P_IP);
    request.header.ar_hln = 6;
    request.header.ar_pln = 4;
    request.header.ar_op = htons(ARPOP_REQUEST);
    memcpy(request.senderMac, ifr.ifr_hwaddr.sa_data, 6);
    // source is 0 when the route names no preferred source, and the request then goes out with
    // sender address 0.0.0.0.
    memcpy(request.senderIp, &source, 4);
    memcpy(request.targetIp, &ip, 4);
    sockaddr_ll broadcast = link;
    broadcast.sll_halen = 6;
    memset(broadcast.sll_addr, 0xFF, 6);
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast) ==
        static_cast<ssize_t>(sizeof request)) {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (!found) {
        // The time left is recomputed on each pass, so poll timeouts, signals and unrelated or
        // short replies never extend the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ArpPacket reply{};
        if (recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) continue;
        // Accepts the first reply whose sender address is the target.
        if (reply.header.ar_op == htons(ARPOP_REPLY) && reply.header.ar_hln == 6 &&
            memcmp(reply.senderIp, &ip, 4) == 0) {
          memcpy(mac.data(), reply.senderMac, 6);
          found = true;
        }
      }
    }
  }
  close(fd);
  return found;
}

}  // namespace

bool ArpResolve(uint32_t ip, MacAddress& mac, std::chrono::milliseconds wait) {
  if (ip == 0 || ip == INADDR_NONE) return false;
  RtNetlink netlink;
  Route route;
  if (!netlink.ok() || !RouteTo(netlink, ip, route)) return false;
  if (FromNeighbourTable(netlink, route.interface, ip, mac)) return true;
  return ByRequest(route.interface, route.source, ip, mac, wait);
}

}  // namespace platform
