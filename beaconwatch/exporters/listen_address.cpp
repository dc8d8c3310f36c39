// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace beaconwatch {
namespace {

// Host used when the text is a bare port such as "9662".
constexpr const char* kLocalhost = "127.0.0.1";

}  // namespace

// Fills a local copy and assigns `address` only after every check passes, so a failed parse leaves
// the caller's value as it was.
bool ParseListenAddress(std::string_view text, ListenAddress& address, std::string& error) {
  ListenAddress parsed;
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:9662", `close` is 4. The host is substr(1, 3) = "::1" and the port starts at 6:
    // "9662".
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      error = "'" + std::string(text) + "': give [IPv6 address]:port";
      return false;
    }
    parsed.host = std::string(text.substr(1, close - 1));
    parsed.ipv6 = true;
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    parsed.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  } else {
    parsed.host = kLocalhost;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars accepts no sign or leading space. The end check rejects trailing text such as
  // "9662x". Port 0 is refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    error = "'" + std::string(text) + "': the port must be a number from 1 to 65535";
    return false;
  }
  parsed.port = static_cast<uint16_t>(value);
  // Room for either address family. The parsed bytes are only a check and are not kept.
  unsigned char bytes[16];
  if (inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, parsed.host.c_str(), bytes) != 1) {
    error = "'" + std::string(text) + "': '" + parsed.host + "' is no numeric " + (parsed.ipv6 ? "IPv6" : "IPv4") +
            " address" + (parsed.ipv6 ? "" : " (an IPv6 address goes in brackets: [::1]:9662)");
    return false;
  }
  address = parsed;
  return true;
}

std::string ListenAddressText(const ListenAddress& address) {
  const std::string port = ":" + std::to_string(address.port);
  return address.ipv6 ? "[" + address.host + "]" + port : address.host + port;
}

}  // namespace beaconwatch
