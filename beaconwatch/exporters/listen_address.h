// SPDX-License-Identifier: Apache-2.0
// Where the metrics endpoint listens: a numeric IPv4 or IPv6 address and a
// port, as the configuration file gives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace beaconwatch {

struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", "0.0.0.0", "::"
  uint16_t port = 0;
  bool ipv6 = false;
  bool operator==(const ListenAddress&) const = default;
};

// "9662" (localhost), "127.0.0.1:9662", "[::1]:9662"; false with the reason.
bool ParseListenAddress(std::string_view text, ListenAddress& address, std::string& error);
// "127.0.0.1:9662", "[::1]:9662".
std::string ListenAddressText(const ListenAddress& address);

}  // namespace beaconwatch
