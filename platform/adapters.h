// The network adapters, read over rtnetlink: every interface in the kernel's
// order with its name, hardware address, first IPv4 address and the gateway
// of its first default route in the main table.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace platform {

std::vector<Adapter> AdaptersList();

}  // namespace platform
