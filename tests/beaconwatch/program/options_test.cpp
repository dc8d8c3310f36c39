// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/options.h"

#include <gtest/gtest.h>

namespace {

using beaconwatch::kSecond;

// Builds an argv the way main would receive it, and its argc counts the program name but not the
// trailing null. For example, {"eth1"} becomes argc 2 with argv {"BeaconWatch", "eth1", nullptr}.
beaconwatch::ParseResult Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "BeaconWatch");
  std::vector<char*> argv;
  // Each pointer refers into a string held by args. The vector is not resized after this loop, so
  // the pointers stay valid until ParseOptions returns.
  for (auto& a : args) argv.push_back(a.data());
  // The null entry sits at argv[argc], as it does for a real main, and is left out of argc.
  argv.push_back(nullptr);
  return beaconwatch::ParseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(Options, ReadsASoundCommandLine) {
  // Options come before the interfaces here. --once 2.5 is expected as the raw count 2'500'000,
  // while --once 3 below is expected as 3 * kSecond.
  auto r = Parse({"--json", "--frames", "--once", "2.5", "--forget", "4", "--snapshot", "0.5", "--max-nodes", "7",
                  "eth1", "eth2"});
  ASSERT_EQ(r.error, "");
  const auto& o = r.options;
  EXPECT_EQ(o.interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.frames);
  EXPECT_EQ(o.once, 2'500'000);
  EXPECT_EQ(o.table.forgetAfter, 4 * kSecond);
  EXPECT_EQ(o.snapshotEvery, kSecond / 2);
  EXPECT_EQ(o.table.maxNodes, 7u);
  // With no --agentx given, the socket path stays empty.
  EXPECT_EQ(o.agentx, "");
  EXPECT_EQ(Parse({"--agentx", "/run/agentx/master", "eth1"}).options.agentx, "/run/agentx/master");

  // -r is the short form of --read, -j of --json, and -1 of --once, which takes the following
  // value.
  r = Parse({"-r", "capture.pcapng", "-j", "-1", "3"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.readFiles, (std::vector<std::string>{"capture.pcapng"}));
  EXPECT_EQ(r.options.once, 3 * kSecond);
  // None of --forget, --max-nodes or --frames is given, so these show what the parser keeps when
  // they are absent.
  EXPECT_EQ(r.options.table.forgetAfter, 60 * kSecond);  // the defaults
  EXPECT_EQ(r.options.table.maxNodes, 10000u);
  EXPECT_FALSE(r.options.frames);

  // The habits of tcpdump: -i, -c, -w; several files; a filter and a view.
  r = Parse({"-i", "eth1", "-c", "10", "-w", "kept.pcapng", "--node", "02:00:5E:00:00:0a", "--node",
             "02-00-5e-00-00-0b", "--vlan", "0", "--vlan", "4095", "--problems", "--sort", "lost", "eth2"});
  ASSERT_EQ(r.error, "");
  // The interface from -i comes before the positional one, so the vector follows the order on the
  // command line.
  EXPECT_EQ(r.options.interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(r.options.count, 10u);
  EXPECT_EQ(r.options.writeFile, "kept.pcapng");
  ASSERT_EQ(r.options.filter.nodes.size(), 2u);
  // The MAC parser accepts both colons and hyphens, and hex digits in either case. Both addresses
  // compare equal to the same byte values.
  EXPECT_EQ(r.options.filter.nodes[0], (beaconwatch::Mac{0x02, 0x00, 0x5E, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(r.options.filter.nodes[1], (beaconwatch::Mac{0x02, 0x00, 0x5E, 0x00, 0x00, 0x0B}));
  // 0 and 4095 are the ends of the accepted VLAN range; 4096 and the empty string are refused in
  // the next test.
  EXPECT_EQ(r.options.filter.vlans, (std::vector<uint16_t>{0, 4095}));
  EXPECT_TRUE(r.options.view.problemsOnly);
  EXPECT_EQ(r.options.view.sort, beaconwatch::SortKey::Lost);
  // --read may be repeated. "-" is kept as a file name in its place in the order.
  r = Parse({"-r", "a.pcap", "--read", "-"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.readFiles, (std::vector<std::string>{"a.pcap", "-"}));

  // --version is accepted without any interface.
  EXPECT_TRUE(Parse({"--version"}).options.version);
  // --config with --check needs no interface, since the file supplies them. Other options such as
  // --max-nodes still apply.
  r = Parse({"--max-nodes", "50", "--config", "/etc/beaconwatch/beaconwatch.conf", "--check"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.configFile, "/etc/beaconwatch/beaconwatch.conf");
  EXPECT_TRUE(r.options.check);
  EXPECT_EQ(r.options.table.maxNodes, 50u);

  // The LANs as --lan names them; words after --read are a filter.
  r = Parse({"--lan", "A=rot1.pcapng,rot2.pcapng", "--lan", "b=lanB.pcapng", "-r", "rot1.pcapng", "-r",
             "rot2.pcapng", "-r", "lanB.pcapng", "ether", "src", "02:00:5e:00:00:0a"});
  // The lowercase letter in b= is stored as 'B'. Each name of an A=x,y list becomes its own pair,
  // in the order given.
  ASSERT_EQ(r.error, "");
  using Named = std::vector<std::pair<std::string, char>>;
  EXPECT_EQ(r.options.lans, (Named{{"rot1.pcapng", 'A'}, {"rot2.pcapng", 'A'}, {"lanB.pcapng", 'B'}}));
  EXPECT_EQ(beaconwatch::NamedLan(r.options, "rot2.pcapng"), 'A');
  EXPECT_EQ(beaconwatch::NamedLan(r.options, "lanB.pcapng"), 'B');
  // NamedLan returns 0 for a name that no --lan mentions.
  EXPECT_EQ(beaconwatch::NamedLan(r.options, "eth1"), 0);
  // The words after the files are joined with single spaces into one capture filter, and none of
  // them is taken as an interface.
  EXPECT_EQ(r.options.captureFilter, "ether src 02:00:5e:00:00:0a");
  EXPECT_TRUE(r.options.interfaces.empty());
  // Interface any lets --lan name eth1 and eth2 even though they are not listed, whereas a --lan
  // name that is not listened on is refused below.
  r = Parse({"--lan", "B=eth2", "--lan", "A=eth1", "-w", "-", "any"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.interfaces, (std::vector<std::string>{"any"}));
  EXPECT_EQ(r.options.writeFile, "-");
  EXPECT_EQ(beaconwatch::NamedLan(r.options, "eth1"), 'A');

  EXPECT_TRUE(Parse({"--help"}).options.help);
  // -h sets help even when an unknown option follows it.
  EXPECT_TRUE(Parse({"-h", "--bogus"}).options.help);
}

TEST(Options, RefusesABadCommandLineWithItsReason) {
  // Each case gives only part of the expected message, since the check below looks for a
  // substring. "--fr=yes" is reported as taking no value, not as unknown, so the prefix --fr is
  // matched to an option without a value.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "name at least one interface"},
      {{"--json"}, "name at least one interface"},
      {{"--read", "x.pcap", "-i", "eth1"}, "not both"},
      {{"--read", "x.pcap", "ether", "src"}, "invalid filter 'ether src': "},
      {{"--read", "x.pcap", "eth1"}, "invalid filter 'eth1': "},
      {{"--lan", "C=eth1", "eth1", "eth2"}, "invalid --lan 'C=eth1': give A=NAME[,NAME]... or B=NAME[,NAME]..."},
      {{"--lan", "eth1", "eth1"}, "invalid --lan 'eth1'"},
      {{"--lan", "A=eth1,", "eth1"}, "invalid --lan 'A=eth1,': a name is empty"},
      {{"--lan", "A=", "eth1"}, "invalid --lan 'A=': a name is empty"},
      {{"--lan", "A=eth1", "--lan", "b=eth1", "eth1"}, "eth1 is named for LAN A and for LAN B"},
      {{"--lan", "A=eth1,eth1", "eth1"}, "eth1 is named twice with --lan"},
      {{"--lan", "A=eth3", "eth1", "eth2"}, "--lan names eth3, which is not listened on"},
      {{"--lan", "A=eth1", "--config", "b.conf"}, "--config takes its interfaces from the file"},
      {{"any", "eth1"}, "interface any is every interface: name no other beside it"},
      {{"--frames", "eth1"}, "--frames needs --json"},
      {{"--once", "0", "eth1"}, "--once 0 is for a capture file"},
      {{"--once", "-1", "eth1"}, "invalid --once time"},
      {{"--once", "2s", "eth1"}, "invalid --once time '2s'"},
      {{"--forget", "nan", "eth1"}, "invalid --forget time 'nan'"},
      {{"--forget", "1e99", "eth1"}, "invalid --forget time"},
      {{"--snapshot", "", "eth1"}, "invalid --snapshot period ''"},
      {{"--max-nodes", "0", "eth1"}, "invalid --max-nodes '0'"},
      {{"--max-nodes", "12x", "eth1"}, "invalid --max-nodes"},
      {{"--bogus", "eth1"}, "unknown option --bogus"},
      {{"--json=1", "eth1"}, "option --json takes no value"},
      {{"--fr=yes", "eth1"}, "option --fr takes no value"},
      {{"--bogus=1", "eth1"}, "unknown option --bogus"},
      {{"-x", "eth1"}, "unknown option -x"},
      {{"eth1", "--once"}, "option --once needs a value"},
      {{"eth1", "-r"}, "option -r needs a value"},
      {{"a-name-far-too-long-for-an-interface"}, "is no interface name"},
      {{"../eth1"}, "is no interface name"},
      {{"captures/a.pcap"}, "is no interface name; to read a capture file, give --read captures/a.pcap"},
      {{"eth1", "-i", "eth1"}, "interface eth1 named twice"},
      {{"-r", "a.pcap", "-r", "a.pcap"}, "file a.pcap named twice"},
      {{"-c", "0", "eth1"}, "invalid --count '0'"},
      {{"--node", "02:00:5e:00:00", "eth1"}, "invalid --node '02:00:5e:00:00'"},
      {{"--node", "02:00:5e:00:00:0g", "eth1"}, "invalid --node"},
      {{"--vlan", "4096", "eth1"}, "invalid --vlan '4096'"},
      {{"--vlan", "", "eth1"}, "invalid --vlan ''"},
      {{"--sort", "speed", "eth1"}, "invalid --sort 'speed'"},
      {{"-w", "", "eth1"}, "--write needs a file name"},
      {{"--config", "b.conf", "eth1"}, "--config takes its interfaces from the file"},
      {{"--config", "b.conf", "--json"}, "--config takes its interfaces from the file"},
      {{"--check", "eth1"}, "--check needs --config"},
      {{"--agentx", "/run/agentx/master", "--read", "x.pcap"}, "--agentx serves live captures"},
      {{"--agentx", "", "eth1"}, "--agentx needs the master agent's socket"},
  };
  for (const auto& c : cases) {
    const auto r = Parse(c.args);
    // On a mismatch, the message prints the whole error and the arguments, so the failing case can
    // be identified.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "got '" << r.error << "' for " << testing::PrintToString(c.args);
  }
}

}  // namespace
