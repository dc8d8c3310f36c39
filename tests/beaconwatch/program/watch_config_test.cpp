// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/watch_config.h"

#include <gtest/gtest.h>

namespace {

using beaconwatch::ListenAddress;
using beaconwatch::ParseWatchConfig;
using beaconwatch::PairConfig;

TEST(WatchConfig, ReadsPairsAndExporters) {
  const auto result = ParseWatchConfig(
      "# the plant\n"
      "[pair plant-a]\n"
      "interfaces = eth1 eth2   # LAN A, LAN B\n"
      "\n"
      "  [ pair  hall_2 ]\r\n"
      "interfaces=eth3\r\n"
      "[pair hall_3]\n"
      "lan = b\n"
      "interfaces = eth4\n"
      "[exporters]\n"
      "; both\n"
      "metrics = [::1]:9662\n"
      "agentx = /var/agentx/master\n");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.config.pairs,
            (std::vector<PairConfig>{{"plant-a", {"eth1", "eth2"}}, {"hall_2", {"eth3"}}, {"hall_3", {"eth4"}, 'B'}}));
  EXPECT_TRUE(result.config.metrics);
  EXPECT_EQ(result.config.metricsAddress, (ListenAddress{"::1", 9662, true}));
  EXPECT_EQ(result.config.agentxSocket, "/var/agentx/master");
}

TEST(WatchConfig, AsShippedWatchesNothingAndServesNothing) {
  for (const char* text : {"", "# nothing yet\n", "[exporters]\nmetrics = none\nagentx = none\n"}) {
    const auto result = ParseWatchConfig(text);
    ASSERT_EQ(result.error, "") << text;
    EXPECT_TRUE(result.config.pairs.empty());
    EXPECT_FALSE(result.config.metrics);
    EXPECT_EQ(result.config.agentxSocket, "");
  }
}

TEST(WatchConfig, RefusesFaultsWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"interfaces = eth1\n", "line 1: 'interfaces' before any section"},
      {"[pair a]\ninterfaces = eth1\n[pair a]\ninterfaces = eth2\n", "line 3: pair 'a' is named twice"},
      {"[pair a b]\n", "line 1: unknown section [pair a b] (give [pair NAME] or [exporters])"},
      {"[pair a\"b]\n", "line 1: pair name 'a\"b': up to 32 letters, digits, '-', '_' or '.'"},
      {"[pair a]\ninterfaces = eth1 eth2 eth3\n", "line 2: pair 'a': give one or two interfaces (LAN A and LAN B)"},
      {"[pair a]\ninterfaces =\n", "line 2: pair 'a': give one or two interfaces (LAN A and LAN B)"},
      {"[pair a]\ninterfaces = eth1 eth1\n", "line 2: pair 'a': interface eth1 named twice"},
      {"[pair a]\ninterfaces = eth1\n[pair b]\ninterfaces = eth2 eth1\n", "line 4: interface eth1 is in pair 'a' already"},
      {"[pair a]\ninterfaces = averyveryverylongname\n", "line 2: 'averyveryverylongname' is no interface name"},
      {"[pair a]\ninterfaces = eth1\ninterfaces = eth2\n", "line 3: 'interfaces' given twice in one section"},
      {"[pair a]\ninterface = eth1\n", "line 2: unknown key 'interface' in [pair a]"},
      {"[pair a]\n", "pair 'a' names no interfaces"},
      {"[pair a]\ninterfaces = eth1\nlan = C\n", "line 3: pair 'a': lan: give A or B"},
      {"[pair a]\ninterfaces = eth1\nlan =\n", "line 3: pair 'a': lan: give A or B"},
      {"[pair a]\ninterfaces = eth1 eth2\nlan = B\n",
       "line 3: pair 'a': lan is for a pair of one interface (of two, the first is LAN A, the second B)"},
      {"[pair a]\nlan = A\ninterfaces = eth1 eth2\n",
       "line 3: pair 'a': lan is for a pair of one interface (of two, the first is LAN A, the second B)"},
      {"[pair a]\nlan = A\n", "pair 'a' names no interfaces"},
      {"[pair a]\ninterfaces = any\n", "line 2: pair 'a': name its interfaces, not any"},
      {"[pair a]\neth1 eth2\n", "line 2: 'eth1 eth2' is no 'key = value'"},
      {"[exporters\n", "line 1: a section header ends with ']'"},
      {"[exporter]\n", "line 1: unknown section [exporter] (give [pair NAME] or [exporters])"},
      {"[exporters]\nmetrics = localhost:9662\n",
       "line 2: metrics 'localhost:9662': 'localhost' is no numeric IPv4 address (an IPv6 address goes in brackets: "
       "[::1]:9662)"},
      {"[exporters]\nmetrics = 127.0.0.1:99999\n", "line 2: metrics '127.0.0.1:99999': the port must be a number from 1 to 65535"},
      {"[exporters]\nagentx = agentx/master\n", "line 2: agentx: give the master agent's socket as an absolute path, or none"},
  };
  for (const auto& c : cases) {
    const auto result = ParseWatchConfig(c.text);
    EXPECT_EQ(result.error, c.error) << c.text;
    EXPECT_TRUE(result.config.pairs.empty()) << c.text;  // nothing half read
  }
}

}  // namespace
