// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/listen_address.h"

#include <gtest/gtest.h>

namespace {

using beaconwatch::ListenAddress;
using beaconwatch::ParseListenAddress;

// A bare port parses as the IPv4 loopback address; only the bracketed forms set the third field to
// true, as "[::]:9662" gives "::", 9662, true.
TEST(ListenAddress, LocalhostUnlessAnotherAddressIsNamed) {
  const struct {
    const char* text;
    ListenAddress address;
  } cases[] = {
      {"9662", {"127.0.0.1", 9662, false}},
      {"0.0.0.0:80", {"0.0.0.0", 80, false}},
      {"[::]:9662", {"::", 9662, true}},
      {"[fe80::1]:1", {"fe80::1", 1, true}},
  };
  for (const auto& c : cases) {
    ListenAddress address;
    std::string error;
    ASSERT_TRUE(ParseListenAddress(c.text, address, error)) << c.text << ": " << error;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(beaconwatch::ListenAddressText(address),
              std::string(c.text) == "9662" ? "127.0.0.1:9662" : std::string(c.text));
  }
  // Each of these inputs must fail and leave an error message: "65536" is one past the largest
  // port, and "::1:9662" lacks brackets.
  for (const char* bad : {"", ":", "0", "65536", "[::1]9662", "::1:9662", "1.2.3:4", "9662x"}) {
    ListenAddress address;
    std::string error;
    EXPECT_FALSE(ParseListenAddress(bad, address, error)) << bad;
    EXPECT_NE(error, "") << bad;
  }
}

}  // namespace
