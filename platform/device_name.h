// SPDX-License-Identifier: Apache-2.0
// Capture devices are named as a remote-capable libpcap names local devices:
// "rpcap://" followed by the interface name.
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view kLocalSource = "rpcap://";

// The interface name behind a device name ("rpcap://eth1" gives "eth1").
inline std::string_view CaptureInterfaceName(std::string_view deviceName) {
  if (deviceName.substr(0, kLocalSource.size()) == kLocalSource) deviceName.remove_prefix(kLocalSource.size());
  return deviceName;
}

}  // namespace platform
