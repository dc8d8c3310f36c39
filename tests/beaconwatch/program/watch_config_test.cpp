// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/watch_config.h"

#include <gtest/gtest.h>

namespace {

using beaconwatch::ListenAddress;
using beaconwatch::ParseWatchConfig;
using beaconwatch::PairConfig;

// Comments after '#' or on ';' lines, blank lines, spaces inside the brackets of a header, spaces
// around '=', and CRLF line ends are all taken in stride. The lan letter of a one-interface pair
// is read in either case, so 'b' becomes 'B'.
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
  // A bracketed address is split at the closing bracket, so "[::1]:9662" yields host "::1" and
  // port 9662.
  EXPECT_EQ(result.config.metricsAddress, (ListenAddress{"::1", 9662, true}));
  EXPECT_EQ(result.config.agentxSocket, "/var/agentx/master");
}

TEST(WatchConfig, AsShippedWatchesNothingAndServesNothing) {
  // An empty file, a file of comments only, and one that sets both exporters to none all parse
  // without error to the same empty configuration.
  for (const char* text : {"", "# nothing yet\n", "[exporters]\nmetrics = none\nagentx = none\n"}) {
    const auto result = ParseWatchConfig(text);
    ASSERT_EQ(result.error, "") << text;
    EXPECT_TRUE(result.config.pairs.empty());
    EXPECT_FALSE(result.config.metrics);
    EXPECT_EQ(result.config.agentxSocket, "");
  }
}

TEST(WatchConfig, ReadsTheExpectedNodesAndTheServicesMemory) {
  const auto result = ParseWatchConfig(
      "[pair a]\n"
      "interfaces = eth1\n"
      "expect = 00:15:4e:00:00:01, 00-15-4E-00-00-02\n"
      "expect = 00:15:4e:00:00:03   # more\n"
      "expect-file = /etc/beaconwatch/a.nodes\n"
      "[service]\n"
      "state = none\n"
      "forget-after = 12h\n");
  ASSERT_EQ(result.error, "");
  const PairConfig& pair = result.config.pairs.at(0);
  ASSERT_EQ(pair.expect.size(), 3u);
  EXPECT_EQ(pair.expect[1], (beaconwatch::Mac{0x00, 0x15, 0x4e, 0, 0, 2}));
  EXPECT_EQ(pair.expectFile, "/etc/beaconwatch/a.nodes");
  // "none" clears the state file to an empty path rather than keeping the default.
  EXPECT_EQ(result.config.stateFile, "");
  // A duration comes back in kSecond units: 12h is 12 * 3600 of them.
  EXPECT_EQ(result.config.leaveAfter, 12 * 3600 * beaconwatch::kSecond);
  // Unless told: the memory in the state directory, a forgotten node leaving after a day.
  const auto plain = ParseWatchConfig("[pair a]\ninterfaces = eth1\n");
  EXPECT_EQ(plain.config.stateFile, "/var/lib/beaconwatch/nodes.state");
  EXPECT_EQ(plain.config.leaveAfter, 86400 * beaconwatch::kSecond);
}

TEST(WatchConfig, DurationsAndExpectFiles) {
  using beaconwatch::kSecond;
  // Each entry pairs a duration text with the value ParseDuration must return, or nullopt where
  // the text must be refused.
  const struct {
    const char* text;
    std::optional<beaconwatch::Micros> micros;
  } durations[] = {{"0", 0},          {"90", 90 * kSecond}, {"90s", 90 * kSecond}, {"30m", 1800 * kSecond},
                   {"2h", 7200 * kSecond}, {"1d", 86400 * kSecond}, {"", std::nullopt}, {"d", std::nullopt},
                   {"1.5h", std::nullopt}, {"1 d", std::nullopt}, {"3651d", std::nullopt}};
  // A duration is a whole number with at most one unit of s, m, h or d; a bare number counts
  // seconds. Empty text, a lone unit, a fraction and a space before the unit are all refused. 1d
  // passes but 3651d is too long.
  for (const auto& d : durations) EXPECT_EQ(beaconwatch::ParseDuration(d.text), d.micros) << d.text;

  std::vector<beaconwatch::Mac> macs;
  // ParseExpectFile appends to macs and returns an empty string on success. Comments, blank lines
  // and surrounding spaces are skipped.
  EXPECT_EQ(beaconwatch::ParseExpectFile("# hall B\n00:15:4e:00:00:01\n\n  00:15:4e:00:00:02  # the RedBox\n", macs), "");
  EXPECT_EQ(macs.size(), 2u);
  EXPECT_EQ(beaconwatch::ParseExpectFile("00:15:4e:00:00:03\nnode-4\n", macs), "line 2: 'node-4' is no MAC");
}

// Each case checks the whole error text. Faults found on a line name that line. A pair that ends
// with no interfaces is caught only after its section closes, so that error names no line. Order
// does not hide a clash: lan given before two interfaces is reported on the interfaces line.
TEST(WatchConfig, RefusesFaultsWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"interfaces = eth1\n", "line 1: 'interfaces' before any section"},
      {"[pair a]\ninterfaces = eth1\n[pair a]\ninterfaces = eth2\n", "line 3: pair 'a' is named twice"},
      {"[pair a b]\n", "line 1: unknown section [pair a b] (give [pair NAME], [exporters] or [service])"},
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
      {"[exporter]\n", "line 1: unknown section [exporter] (give [pair NAME], [exporters] or [service])"},
      {"[exporters]\nmetrics = localhost:9662\n",
       "line 2: metrics 'localhost:9662': 'localhost' is no numeric IPv4 address (an IPv6 address goes in brackets: "
       "[::1]:9662)"},
      {"[exporters]\nmetrics = 127.0.0.1:99999\n", "line 2: metrics '127.0.0.1:99999': the port must be a number from 1 to 65535"},
      {"[exporters]\nagentx = agentx/master\n", "line 2: agentx: give the master agent's socket as an absolute path, or none"},
      {"[pair a]\ninterfaces = eth1\nexpect = 00:15:4e:00:00:01 00:15:4e:00:00\n",
       "line 3: pair 'a': expect: '00:15:4e:00:00' is no MAC (give 02:00:5e:00:00:01)"},
      {"[pair a]\ninterfaces = eth1\nexpect-file = nodes.txt\n", "line 3: expect-file: give an absolute path"},
      {"[service]\nstate = nodes.state\n", "line 2: state: give the file as an absolute path, or none"},
      {"[service]\nforget-after = 1w\n", "line 2: forget-after: give a time such as 1d, 12h, 30m, 90s, or 0 for never"},
      {"[service]\nforget-after = -1d\n", "line 2: forget-after: give a time such as 1d, 12h, 30m, 90s, or 0 for never"},
      {"[service]\nforget-after = 99999999999d\n",
       "line 2: forget-after: give a time such as 1d, 12h, 30m, 90s, or 0 for never"},
      {"[service]\nmetrics = 9662\n", "line 2: unknown key 'metrics' in [service]"},
  };
  // After any error the returned pairs are empty, even if earlier sections parsed well.
  for (const auto& c : cases) {
    const auto result = ParseWatchConfig(c.text);
    EXPECT_EQ(result.error, c.error) << c.text;
    EXPECT_TRUE(result.config.pairs.empty()) << c.text;  // nothing half read
  }
}

}  // namespace
