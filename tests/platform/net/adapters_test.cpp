// SPDX-License-Identifier: Apache-2.0
// The adapter listing and ARP, against the kernel of a test-bed namespace.
#include "platform/net/adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/net/arp.h"
#include "tests/support/eventually.h"
#include "tests/support/testbed.h"

namespace {

using testing_support::InNamespace;
using testing_support::TestBed;

// Every test gets a fresh TestBed in `bed`. SetUp skips the test with the reason
// TestBed::Unavailable gives, and it does so before any bed is made. So `bed` is set in every test
// body that actually runs.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, which leaves `bed` null and keeps the test body from running.
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
  }
  // The adapters as the sender sees them from the host namespace.
  std::vector<platform::Adapter> HostAdapters() {
    // The listing is taken while `inside` is in scope, so it reports the host namespace's
    // interfaces rather than those of the test process's own namespace.
    InNamespace inside(bed->host());
    std::vector<platform::Adapter> adapters;
    std::string error;
    // A helper that returns a value cannot use ASSERT, so a failure is only recorded here. The
    // size checks in the callers then stop the test before it indexes a short or empty vector.
    EXPECT_TRUE(platform::AdaptersList(adapters, error)) << error;
    return adapters;
  }
  std::unique_ptr<TestBed> bed;
};

using AdaptersTest = NetworkTest;
using ArpTest = NetworkTest;

TEST_F(AdaptersTest, EveryInterfaceInKernelOrderWithAddressesAndGateway) {
  bed->AddCard("c0", true);
  bed->AddCard("c1");
  bed->AddCard("c2", true);
  bed->Ip("addr add 198.18.2.9/24 dev c2");  // a second address is not the first
  const auto mac0 = bed->MacOf("c0");
  std::vector<platform::Adapter> adapters = HostAdapters();
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "lo");
  EXPECT_EQ(adapters[1].name, "c0");
  EXPECT_EQ(adapters[2].name, "c1");
  EXPECT_EQ(adapters[3].name, "c2");
  // hardwareAddress is compared as a byte vector, so MacOf's bytes are copied into one.
  EXPECT_EQ(adapters[1].hardwareAddress, std::vector<uint8_t>(mac0.begin(), mac0.end()));
  EXPECT_EQ(adapters[1].ipAddress, "198.18.1.2");
  EXPECT_EQ(adapters[1].gateway, "198.18.1.1");
  EXPECT_EQ(adapters[2].ipAddress, "0.0.0.0");
  EXPECT_EQ(adapters[2].gateway, "0.0.0.0");
  EXPECT_EQ(adapters[3].ipAddress, "198.18.2.2");
  EXPECT_EQ(adapters[3].gateway, "198.18.2.1");
  EXPECT_EQ(adapters[0].ipAddress, "127.0.0.1");
}

// Neither a route to a specific net nor a default route in table 100 sets the gateway. The gateway
// field only picks up a default route once one exists in the main table.
TEST_F(AdaptersTest, OnlyDefaultRoutesOfTheMainTableCountAsGateways) {
  bed->AddCard("c0");
  bed->Ip("addr add 198.18.7.2/24 dev c0");
  bed->Ip("route add 198.18.8.0/24 via 198.18.7.1 dev c0");
  bed->Ip("route add default via 198.18.7.3 dev c0 table 100");
  std::vector<platform::Adapter> adapters = HostAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  // Both routes added so far are ignored, so the gateway still reads as unset.
  EXPECT_EQ(adapters[1].gateway, "0.0.0.0");
  bed->Ip("route add default via 198.18.7.4 dev c0");
  adapters = HostAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[1].gateway, "198.18.7.4");
}

TEST_F(ArpTest, ResolvesAGatewayThatAnswers) {
  bed->AddCard("c0", true);
  const std::string command = "ip netns exec " + bed->peer() + " cat /sys/class/net/pc0/address";
  FILE* pipe = popen(command.c_str(), "r");
  unsigned b[6];
  // Each "%x" reads one colon-separated hex byte into an unsigned, so all six must match for
  // fscanf to return 6.
  ASSERT_EQ(fscanf(pipe, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6);
  pclose(pipe);
  platform::MacAddress mac{};
  InNamespace inside(bed->host());
  ASSERT_TRUE(platform::ArpResolve(inet_addr("198.18.1.1"), mac));
  // Each byte is compared by index, and the index is printed on a mismatch.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(mac[i], b[i]) << i;
}

// Three ways to fail: the unspecified address, an address with no route, and an on-link address
// that nobody answers. After all three, `mac` must still be all zero.
TEST_F(ArpTest, FailsWithoutRouteOrAnswerWithinItsBound) {
  bed->AddCard("c0");
  bed->Ip("addr add 198.18.5.2/24 dev c0");
  InNamespace inside(bed->host());
  platform::MacAddress mac{};
  EXPECT_FALSE(platform::ArpResolve(inet_addr("0.0.0.0"), mac));
  EXPECT_FALSE(platform::ArpResolve(inet_addr("203.0.113.9"), mac));  // no route in this namespace
  // Only the on-link case is timed. It must keep waiting for an answer for at least 900 ms, yet
  // give up within kHangLimit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::ArpResolve(inet_addr("198.18.5.77"), mac));  // on-link, nobody there
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LE(took, testing_support::kHangLimit);  // bounded, however slow the machine
  EXPECT_EQ(mac, platform::MacAddress{});
}

}  // namespace
