// SPDX-License-Identifier: Apache-2.0
#include "platform/net/adapters.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/net/netlink.h"

namespace platform {
namespace {

// Formats four bytes in network order; e.g. C0 A8 01 01 becomes 192.168.1.1.
std::string DottedDecimal(const void* address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, address, text, sizeof text);
  return text;
}

// A route counts only if it is IPv4, has prefix length 0 (a default route), is unicast and sits in
// the main table; the table comes from RTA_TABLE when that is present, since rtm_table holds only
// 8 bits.
bool IsMainDefaultRoute(const nlmsghdr* message, const std::vector<const nlattr*>& attributes) {
  const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  uint32_t table = route->rtm_table;
  if (attributes[RTA_TABLE] != nullptr) table = mnl_attr_get_u32(attributes[RTA_TABLE]);
  return route->rtm_family == AF_INET && route->rtm_dst_len == 0 && route->rtm_type == RTN_UNICAST &&
         table == RT_TABLE_MAIN;
}

// The machine's interfaces by name and hardware address, and beside them
// their indexes; false when the kernel does not list them.
bool ListLinks(RtNetlink& netlink, std::vector<Adapter>& adapters, std::vector<int>& indexes) {
  nlmsghdr* request = netlink.Begin(RTM_GETLINK, NLM_F_DUMP);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  // Each kept link adds one entry to adapters and one to indexes, so adapters[i] belongs to
  // interface indexes[i]; the result is Run's, false when the dump fails.
  return netlink.Run([&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    const auto attributes = NetlinkAttributes(message, sizeof(ifinfomsg), IFLA_MAX);
    // Unnamed links are skipped in both vectors, which keeps the two aligned.
    if (attributes[IFLA_IFNAME] == nullptr) return;
    Adapter adapter;
    adapter.name = mnl_attr_get_str(attributes[IFLA_IFNAME]);
    // The hardware address keeps whatever length the kernel reports and stays empty when none is
    // given.
    if (const nlattr* address = attributes[IFLA_ADDRESS]) {
      const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(address));
      adapter.hardwareAddress.assign(bytes, bytes + mnl_attr_get_payload_len(address));
    }
    adapters.push_back(std::move(adapter));
    indexes.push_back(info->ifi_index);
  });
}

// The IPv4 addresses by interface index.
void ListAddresses(RtNetlink& netlink, std::map<int, std::string>& addresses) {
  nlmsghdr* request = netlink.Begin(RTM_GETADDR, NLM_F_DUMP);
  auto* addr = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  addr->ifa_family = AF_INET;
  // Run's result is dropped: a failed address dump leaves adapters without addresses rather than
  // failing the listing.
  netlink.Run([&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    if (info->ifa_family != AF_INET) return;
    const auto attributes = NetlinkAttributes(message, sizeof(ifaddrmsg), IFA_MAX);
    // IFA_LOCAL is the interface's own address; on point-to-point links IFA_ADDRESS holds the
    // peer's, so it serves only as the fallback.
    const nlattr* local = attributes[IFA_LOCAL] != nullptr ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
    if (local != nullptr && mnl_attr_get_payload_len(local) == 4) {
      // emplace keeps the first address seen for each interface and ignores later ones.
      addresses.emplace(static_cast<int>(info->ifa_index), DottedDecimal(mnl_attr_get_payload(local)));
    }
  });
}

// The gateways of a default route's next hops, by interface index.
void NextHopGateways(const nlattr* multipath, std::map<int, std::string>& gateways) {
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  int left = mnl_attr_get_payload_len(multipath);
  while (RTNH_OK(hop, left)) {
    // A next hop's own attributes follow its header.
    const auto* attribute = reinterpret_cast<const nlattr*>(RTNH_DATA(hop));
    // The bytes of this hop's attributes: the hop's length minus its own header.
    int room = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
    while (mnl_attr_ok(attribute, room)) {
      if (mnl_attr_get_type(attribute) == RTA_GATEWAY && mnl_attr_get_payload_len(attribute) == 4) {
        gateways.emplace(hop->rtnh_ifindex, DottedDecimal(mnl_attr_get_payload(attribute)));
      }
      // room shrinks by the aligned attribute size, so mnl_attr_ok stops at the hop's end instead
      // of reading into the next hop.
      room -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
      attribute = mnl_attr_next(attribute);
    }
    left -= NLMSG_ALIGN(hop->rtnh_len);
    hop = RTNH_NEXT(hop);
  }
}

// The gateways of the main table's IPv4 default routes, by interface index.
void ListGateways(RtNetlink& netlink, std::map<int, std::string>& gateways) {
  nlmsghdr* request = netlink.Begin(RTM_GETROUTE, NLM_F_DUMP);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  netlink.Run([&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto attributes = NetlinkAttributes(message, sizeof(rtmsg), RTA_MAX);
    if (!IsMainDefaultRoute(message, attributes)) return;
    // A single-path route names its interface and gateway directly; a multipath route lists them
    // per hop in RTA_MULTIPATH.
    if (attributes[RTA_OIF] != nullptr && attributes[RTA_GATEWAY] != nullptr) {
      gateways.emplace(static_cast<int>(mnl_attr_get_u32(attributes[RTA_OIF])),
                       DottedDecimal(mnl_attr_get_payload(attributes[RTA_GATEWAY])));
    }
    if (const nlattr* multipath = attributes[RTA_MULTIPATH]) NextHopGateways(multipath, gateways);
  });
}

}  // namespace

bool AdaptersList(std::vector<Adapter>& adapters, std::string& error) {
  // Cleared first, so entries from an earlier call never mix with this listing.
  adapters.clear();
  std::vector<int> indexes;
  std::map<int, std::string> addresses;
  std::map<int, std::string> gateways;
  RtNetlink netlink;
  if (!netlink.ok()) {
    error = std::string("netlink socket: ") + strerror(errno);
    return false;
  }
  if (!ListLinks(netlink, adapters, indexes)) {
    error = std::string("netlink link dump: ") + strerror(errno);
    return false;
  }
  // Failures of these two dumps are not reported; the fields they would fill just stay unset.
  ListAddresses(netlink, addresses);
  ListGateways(netlink, gateways);

  // Joins the three dumps by interface index; an adapter with no address or default route keeps
  // those fields as they were.
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (auto it = addresses.find(indexes[i]); it != addresses.end()) adapters[i].ipAddress = it->second;
    if (auto it = gateways.find(indexes[i]); it != gateways.end()) adapters[i].gateway = it->second;
  }
  return true;
}

}  // namespace platform
