// SPDX-License-Identifier: Apache-2.0
// A small rtnetlink client on libmnl: one request, every answer handed to a
// callback, until the kernel says the answer is complete.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

class RtNetlink {
 public:
  RtNetlink();
  ~RtNetlink();
  RtNetlink(const RtNetlink&) = delete;
  RtNetlink& operator=(const RtNetlink&) = delete;

  bool ok() const { return socket_ != nullptr; }

  // A request header in the internal buffer, ready for its extra header and
  // attributes. `flags` is added to NLM_F_REQUEST.
  nlmsghdr* Begin(uint16_t type, uint16_t flags);

  // Sends the request begun with Begin and calls `each` for every message of
  // the answer. False when the kernel reports an error or the socket fails.
  bool Run(const std::function<void(const nlmsghdr*)>& each);

 private:
  mnl_socket* socket_ = nullptr;
  unsigned portId_ = 0;
  unsigned sequence_ = 0;
  std::vector<char> buffer_;
};

// The attributes of a message after its extra header of `headerSize` bytes,
// indexed by type (nullptr where absent), for types up to `maxType`.
std::vector<const nlattr*> NetlinkAttributes(const nlmsghdr* message, size_t headerSize, uint16_t maxType);

}  // namespace platform
