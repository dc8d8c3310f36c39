// SPDX-License-Identifier: Apache-2.0
// The network adapters, read over rtnetlink: every interface in the kernel's
// order with its name, hardware address, first IPv4 address and the gateway
// of its first default route in the main table.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace platform {

// False, with the reason, when the kernel cannot be asked.
bool AdaptersList(std::vector<Adapter>& adapters, std::string& error);

}  // namespace platform
