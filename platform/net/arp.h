// SPDX-License-Identifier: Apache-2.0
// Hardware address of an IPv4 host on a directly reachable network: from the
// kernel's neighbour table when it is already resolved there, else by an ARP
// request on the interface the kernel routes the host through, answered
// within about one second.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

inline constexpr std::chrono::milliseconds kArpWait{1000};

bool ArpResolve(uint32_t ip, MacAddress& mac, std::chrono::milliseconds wait = kArpWait);

}  // namespace platform
