// SPDX-License-Identifier: Apache-2.0
#include "platform/net/netlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>

namespace platform {
namespace {

// Carries the caller's std::function through libmnl's void* callback argument.
struct Callback {
  const std::function<void(const nlmsghdr*)>* each;
};

int OnMessage(const nlmsghdr* message, void* data) {
  (*static_cast<Callback*>(data)->each)(message);
  // Always continues, so every message is handed on; mnl_cb_run itself finds the end of a dump.
  return MNL_CB_OK;
}

struct AttributeTable {
  std::vector<const nlattr*>* table;
};

int OnAttribute(const nlattr* attribute, void* data) {
  auto& table = *static_cast<AttributeTable*>(data)->table;
  const uint16_t type = mnl_attr_get_type(attribute);
  // Types beyond the table's size are ignored, and for a repeated type the first occurrence is
  // kept.
  if (type < table.size() && table[type] == nullptr) table[type] = attribute;
  return MNL_CB_OK;
}

}  // namespace

RtNetlink::RtNetlink() : buffer_(MNL_SOCKET_BUFFER_SIZE) {
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket_ == nullptr) return;
  // On a bind failure socket_ goes back to null, which is what ok() and Run check.
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return;
  }
  portId_ = mnl_socket_get_portid(socket_);
  // Sequence numbers start from the current time and rise by one with each request.
  sequence_ = static_cast<unsigned>(time(nullptr));
}

RtNetlink::~RtNetlink() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

nlmsghdr* RtNetlink::Begin(uint16_t type, uint16_t flags) {
  // Each Begin starts a fresh request at the start of the buffer, replacing any earlier one.
  nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | flags;
  header->nlmsg_seq = ++sequence_;
  return header;
}

bool RtNetlink::Run(const std::function<void(const nlmsghdr*)>& each) {
  if (socket_ == nullptr) return false;
  const auto* request = reinterpret_cast<const nlmsghdr*>(buffer_.data());
  // The sequence is saved before sending because replies are received into the same buffer,
  // overwriting the request.
  const unsigned sequence = request->nlmsg_seq;
  if (mnl_socket_sendto(socket_, buffer_.data(), request->nlmsg_len) < 0) return false;
  Callback callback{&each};
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n <= 0) return false;
    // mnl_cb_run matches each message's sequence and port to this request, returns MNL_CB_STOP at
    // NLMSG_DONE and MNL_CB_ERROR when the kernel reports an error.
    const int rc = mnl_cb_run(buffer_.data(), static_cast<size_t>(n), sequence, portId_, OnMessage, &callback);
    if (rc == MNL_CB_STOP) return true;
    if (rc == MNL_CB_ERROR) return false;
    // A plain request (no dump) is answered by one message without NLMSG_DONE.
    const auto* first = reinterpret_cast<const nlmsghdr*>(buffer_.data());
    if (!(first->nlmsg_flags & NLM_F_MULTI)) return true;
  }
}

std::vector<const nlattr*> NetlinkAttributes(const nlmsghdr* message, size_t headerSize, uint16_t maxType) {
  // maxType + 1 slots, so that type maxType itself has a place.
  std::vector<const nlattr*> table(static_cast<size_t>(maxType) + 1, nullptr);
  AttributeTable data{&table};
  mnl_attr_parse(message, static_cast<unsigned>(headerSize), OnAttribute, &data);
  return table;
}

}  // namespace platform
