// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's unit under a real systemd: this machine's systemd booted as
// PID 1 in a container inside a test-bed namespace, the project installed as
// docs/admin.md installs it ("Installing from source and running the
// service"), the unit driven with systemctl and the frames sent from the test
// bed's peers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <regex>

#include "tests/support/container.h"
#include "tests/support/eventually.h"
#include "tests/support/paced_sender.h"
#include "tests/support/testbed.h"

namespace {

using testing_support::Container;
using testing_support::Eventually;
using testing_support::TestBed;

constexpr char kConfig[] = "/etc/beaconwatch/beaconwatch.conf";
constexpr char kMetricsDropIn[] = "/usr/share/beaconwatch/beaconwatch-metrics.conf";
constexpr char kMetricsDropInTarget[] = "/etc/systemd/system/beaconwatch.service.d/metrics.conf";

class WatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    if (auto why = Container::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0");
    bed->AddCard("c1");
    container = std::make_unique<Container>(
        bed->host(), std::vector<std::string>{std::string("--bind-ro=") + BEACONCAST_SOURCE_DIR,
                                              std::string("--bind=") + BEACONCAST_BUILD_DIR});
    container->Output(std::string("cmake --install ") + BEACONCAST_BUILD_DIR + " --prefix /usr >/dev/null");
    container->Output("systemd-sysusers beaconwatch.conf && systemctl daemon-reload");
  }

  void Configure(const std::string& text) { container->Output("printf '" + text + "' > " + kConfig); }
  std::string Show(const std::string& property) {
    return container->Output("systemctl show -P " + property + " beaconwatch");
  }
  bool StatusSays(const std::string& text) {
    return Eventually([&] { return Show("StatusText").find(text) != std::string::npos; });
  }
  std::string Journal() { return container->Output("journalctl --sync; journalctl -u beaconwatch -o cat --no-pager"); }
  // Frames 1..count of node 0 (PRP) from the peer end of `card`.
  void Send(const std::string& card, uint32_t first, uint32_t last) {
    const int fd = testing_support::RawSocketOn(bed->peer(), TestBed::PeerOf(card));
    for (uint32_t sequence = first; sequence <= last; ++sequence) {
      const auto frame = testing_support::NodeBeacon(0, sequence);
      ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }
    close(fd);
  }

  std::unique_ptr<TestBed> bed;
  std::unique_ptr<Container> container;
};

TEST_F(WatchServiceTest, SkippedAsShippedThenWatchesServesAndReloadsAsAnUnprivilegedUser) {
  // As shipped: no pair, so the service is skipped, not failed.
  container->Exec("systemctl start beaconwatch");
  EXPECT_EQ(Show("ActiveState"), "inactive");
  EXPECT_NE(container->Exec("systemctl is-failed --quiet beaconwatch").exitStatus, 0) << Journal();

  // One pair and the endpoint, with the drop-in that lets it have IP.
  Configure("[pair plant]\\ninterfaces = c0\\n[exporters]\\nmetrics = 9662\\n");
  container->Output(std::string("install -D -m 644 ") + kMetricsDropIn + " " + kMetricsDropInTarget +
                    " && systemctl daemon-reload");
  const auto started = container->Exec("systemctl start beaconwatch");
  ASSERT_EQ(started.exitStatus, 0) << started.err << Journal();
  EXPECT_EQ(Show("ActiveState"), "active");
  const std::string pid = Show("MainPID");
  EXPECT_EQ(container->Output("stat -c %U /proc/" + pid), "beaconwatch");
  // CAP_NET_RAW (bit 13) and nothing else.
  EXPECT_EQ(container->Output("grep ^CapEff /proc/" + pid + "/status | cut -f2"), "0000000000002000");

  // Frames sent back to back: the node turns late at once, which is no matter here.
  Send("c0", 1, 3);
  EXPECT_TRUE(StatusSays("1 pair, 1 node: ")) << Show("StatusText");
  const std::string scrape = container->Output("curl -s http://127.0.0.1:9662/metrics");
  EXPECT_NE(scrape.find("beaconwatch_node_frames_total{pair=\"plant\",node=\"" + testing_support::NodeBeaconMac(0) +
                        "\",lan=\"c0\"} 3"),
            std::string::npos)
      << scrape;

  // A file that is not sound: the reload fails with the reason, the
  // running configuration stays.
  Configure("[pair plant]\\ninterfaces = c0\\n[exporters]\\nmetrics = 9662\\nmetric = 1\\n");
  const auto refused = container->Exec("systemctl reload beaconwatch");
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(Journal().find("line 5: unknown key 'metric' in [exporters]"), std::string::npos) << Journal();
  EXPECT_EQ(Show("ActiveState"), "active");
  EXPECT_EQ(Show("MainPID"), pid);

  // A second interface and a second pair: the first pair's table stays.
  bed->AddCard("c2");
  Configure("[pair plant]\\ninterfaces = c0 c1\\n[pair hall]\\ninterfaces = c2\\n[exporters]\\nmetrics = 9662\\n");
  const auto reloaded = container->Exec("systemctl reload beaconwatch");
  ASSERT_EQ(reloaded.exitStatus, 0) << reloaded.err << Journal();
  EXPECT_TRUE(StatusSays("2 pairs, 1 node: ")) << Show("StatusText");
  Send("c1", 4, 5);
  Send("c0", 4, 5);
  // The pair's two interfaces are its LANs A and B from the reload on; what
  // c0 carried before, as the pair's one interface of no known LAN, stays
  // where it was counted.
  EXPECT_TRUE(Eventually([&] {
    const std::string text = container->Output("curl -s http://127.0.0.1:9662/metrics");
    return text.find("lan=\"c0\"} 3") != std::string::npos && text.find("lan=\"A\"} 2") != std::string::npos &&
           text.find("lan=\"B\"} 2") != std::string::npos;
  })) << container->Output("curl -s http://127.0.0.1:9662/metrics");
  EXPECT_EQ(Show("MainPID"), pid);

  // An interface that goes: named in the status line, the service goes on.
  bed->Ip("link del c2");
  EXPECT_TRUE(StatusSays("hall c2: not capturing")) << Show("StatusText");
  EXPECT_EQ(Show("ActiveState"), "active");

  EXPECT_EQ(container->Exec("systemctl stop beaconwatch").exitStatus, 0);
  EXPECT_EQ(Show("Result"), "success") << Journal();
}

// The nodes' memory: a node forgotten before a restart is exported after it
// as forgotten, with the time it was last heard; --retire through the
// control socket takes it out at once, and only root and the group may.
TEST_F(WatchServiceTest, AForgottenNodeIsRememberedAcrossARestartUntilRetired) {
  Configure("[pair plant]\\ninterfaces = c0\\n[exporters]\\nmetrics = 9662\\n");
  container->Output(
      std::string("install -D -m 644 ") + kMetricsDropIn + " " + kMetricsDropInTarget + " && "
      "printf '[Service]\\nExecStart=\\nExecStart=/usr/bin/BeaconWatch --forget 2 --config " +
      std::string(kConfig) +
      "\\n' > /etc/systemd/system/beaconwatch.service.d/forget.conf && systemctl daemon-reload");
  const auto started = container->Exec("systemctl start beaconwatch");
  ASSERT_EQ(started.exitStatus, 0) << started.err << Journal();
  const std::string mac = testing_support::NodeBeaconMac(0);
  const auto scrape = [&] { return container->Output("curl -s http://127.0.0.1:9662/metrics"); };
  const std::string forgotten = "beaconwatch_node_state{pair=\"plant\",node=\"" + mac + "\",state=\"forgotten\"} 1";
  const std::string lastSeen = "beaconwatch_node_last_seen_timestamp_seconds{pair=\"plant\",node=\"" + mac + "\",lan=\"c0\"} ";
  const auto lastSeenIn = [&](const std::string& text) {
    const size_t at = text.find(lastSeen);
    return at == std::string::npos ? std::string() : text.substr(at + lastSeen.size(), text.find('\n', at) - at - lastSeen.size());
  };
  Send("c0", 1, 3);
  ASSERT_TRUE(Eventually([&] { return scrape().find(forgotten) != std::string::npos; })) << scrape();
  const std::string before = lastSeenIn(scrape());
  ASSERT_NE(before, "");

  // Kept by the service's user, for it alone and its group.
  EXPECT_EQ(container->Output("stat -c '%U %a' /var/lib/beaconwatch/nodes.state"), "beaconwatch 600");
  EXPECT_EQ(container->Output("stat -c '%U %G %a' /run/beaconwatch/control"), "beaconwatch beaconwatch 660");

  ASSERT_EQ(container->Exec("systemctl restart beaconwatch").exitStatus, 0) << Journal();
  EXPECT_TRUE(Eventually([&] { return scrape().find(forgotten) != std::string::npos; })) << scrape();
  EXPECT_EQ(lastSeenIn(scrape()), before);
  EXPECT_NE(Journal().find("1 nodes remembered from /var/lib/beaconwatch/nodes.state"), std::string::npos) << Journal();

  // Not root and not of the group: refused by the socket's mode.
  const auto stranger = container->Exec("setpriv --reuid=nobody --regid=nogroup --clear-groups BeaconWatch --retire " + mac);
  EXPECT_EQ(stranger.exitStatus, 1);
  EXPECT_NE(stranger.err.find("only root and the group beaconwatch"), std::string::npos) << stranger.err;

  const auto retired = container->Exec("BeaconWatch --retire " + mac);
  EXPECT_EQ(retired.exitStatus, 0) << retired.err;
  EXPECT_EQ(retired.out, mac + " retired from plant\n");
  EXPECT_EQ(scrape().find("node=\"" + mac + "\""), std::string::npos) << scrape();
  const auto again = container->Exec("BeaconWatch --retire " + mac + " --pair plant");
  EXPECT_EQ(again.exitStatus, 4);
  EXPECT_NE(again.err.find("is in no node table of pair plant"), std::string::npos) << again.err;

  // Retired for good: not back after the next restart.
  ASSERT_EQ(container->Exec("systemctl restart beaconwatch").exitStatus, 0) << Journal();
  EXPECT_TRUE(StatusSays("1 pair, 0 nodes")) << Show("StatusText");
  EXPECT_EQ(scrape().find("node=\"" + mac + "\""), std::string::npos) << scrape();

  EXPECT_EQ(container->Exec("systemctl stop beaconwatch").exitStatus, 0);
  const auto stopped = container->Exec("BeaconWatch --retire " + mac);
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_NE(stopped.err.find("the service does not run"), std::string::npos) << stopped.err;
}

// The exposure `systemd-analyze security` gives the unit.
double Exposure(Container& container) {
  const std::string report = container.Output("systemd-analyze security --no-pager beaconwatch");
  std::smatch match;
  if (!std::regex_search(report, match, std::regex("exposure level for beaconwatch.service: ([0-9.]+)"))) {
    ADD_FAILURE() << report;
    return 99;
  }
  return std::stod(match[1]);
}

TEST_F(WatchServiceTest, TheHardeningRatesAtMostTwo) {
  const double shipped = Exposure(*container);
  container->Output(std::string("install -D -m 644 ") + kMetricsDropIn + " " + kMetricsDropInTarget +
                    " && systemctl daemon-reload");
  const double withDropIn = Exposure(*container);
  std::cout << "systemd-analyze security: " << shipped << " as shipped, " << withDropIn << " with the metrics drop-in\n";
  EXPECT_LE(shipped, 2.0);
  EXPECT_LE(withDropIn, 2.0);
}

TEST_F(WatchServiceTest, ProblemsAtTheirPrioritiesAndMetricsTheUnitCannotServeRefusedOnce) {
  // An interface that is not there: the service runs, and says so as an error.
  Configure("[pair plant]\\ninterfaces = eht3\\n");
  ASSERT_EQ(container->Exec("systemctl start beaconwatch").exitStatus, 0) << Journal();
  EXPECT_TRUE(StatusSays("plant eht3: not capturing")) << Show("StatusText");
  // A reload the service refuses (an AgentX socket no Unix socket can
  // have), then one it takes.
  Configure("[pair plant]\\ninterfaces = eht3\\n[exporters]\\nagentx = /" + std::string(120, 'a') + "\\n");
  container->Exec("systemctl reload beaconwatch");
  EXPECT_TRUE(StatusSays("reload refused: SNMP: ")) << Show("StatusText");
  Configure("[pair plant]\\ninterfaces = eht3 c0\\n");
  ASSERT_EQ(container->Exec("systemctl reload beaconwatch").exitStatus, 0) << Journal();
  EXPECT_TRUE(Eventually([&] { return Journal().find("reloaded ") != std::string::npos; })) << Journal();
  const auto at = [&](const char* priority) {
    return container->Output(std::string("journalctl --sync; journalctl -u beaconwatch -o cat --no-pager -p ") +
                             priority);
  };
  const std::string errors = at("err");
  const std::string warnings = at("warning");  // and errors
  EXPECT_NE(errors.find("plant: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("eht3"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("reload refused"), std::string::npos) << errors;
  EXPECT_NE(warnings.find("reload refused, the running configuration stays: SNMP: agentx /aaa"), std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("reloaded "), std::string::npos) << warnings;
  // Nothing of systemd's own lines is at stake: only BeaconWatch's are
  // read here, and none of them is filed without its priority.
  EXPECT_EQ(warnings.find("<"), std::string::npos) << warnings;

  // Metrics without the drop-in: a reload to it fails at the check (in
  // the unit's own sandbox), naming the drop-in, and the service runs on;
  // a start fails with status 4, said once, and no restart is queued.
  Configure("[pair plant]\\ninterfaces = c0\\n[exporters]\\nmetrics = 9662\\n");
  EXPECT_NE(container->Exec("systemctl reload beaconwatch").exitStatus, 0);
  EXPECT_EQ(Show("ActiveState"), "active");
  const std::string dropIn = std::string("install the drop-in ") + kMetricsDropIn;
  EXPECT_NE(at("err").find(dropIn), std::string::npos) << at("err");
  EXPECT_EQ(container->Exec("systemctl stop beaconwatch").exitStatus, 0);
  EXPECT_NE(container->Exec("systemctl start beaconwatch").exitStatus, 0);
  EXPECT_EQ(Show("ActiveState"), "failed");  // not "activating": no restart in 5 s
  EXPECT_EQ(Show("ExecMainStatus"), "4");
  EXPECT_EQ(Show("NRestarts"), "0");
  const std::string refusals = at("err");
  size_t said = 0;
  for (size_t p = refusals.find(dropIn); p != std::string::npos; p = refusals.find(dropIn, p + 1)) ++said;
  EXPECT_EQ(said, 2u) << refusals;  // the reload's, the start's
}

}  // namespace
