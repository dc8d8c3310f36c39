// SPDX-License-Identifier: Apache-2.0
// The service under a real systemd: this machine's systemd booted as PID 1
// in a container inside a test-bed namespace, the project installed as
// docs/admin.md installs it ("Installing from source and running the
// service"), and the unit driven with systemctl.
#include <time.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "tests/support/container.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Container;
using testing_support::Eventually;
using testing_support::FrameCapture;
using testing_support::FrameSequence;
using testing_support::kHangLimit;
using testing_support::TestBed;

constexpr char kStateDirectory[] = "/var/lib/beaconcast";
// Card 0's gateway answers ARP, card 1's never does (about a second of
// start-up), card 2 has none.
constexpr char kThreeCards[] = "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=c2\n[Mode]\nPrpCard1=hsr\n";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    if (auto why = Container::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0", true);
    bed->AddCard("c1");
    bed->Ip("addr add 198.18.200.2/24 dev c1");
    bed->Ip("route add default via 198.18.200.1 dev c1 metric 200");
    bed->AddCard("c2");
    container = std::make_unique<Container>(
        bed->host(), std::vector<std::string>{std::string("--bind-ro=") + BEACONCAST_SOURCE_DIR,
                                              std::string("--bind=") + BEACONCAST_BUILD_DIR});
    // As docs/admin.md installs from source ("Installing from source and
    // running the service").
    container->Output(std::string("cmake --install ") + BEACONCAST_BUILD_DIR + " --prefix /usr >/dev/null");
    container->Output("systemd-sysusers beaconcast.conf && systemd-tmpfiles --create beaconcast.conf");
    container->Output("systemctl daemon-reload");
  }

  void Configure(const std::string& ini, int cards) {
    container->Output("printf '" + ini + "' > /etc/beaconcast/TandixConfiguration.ini");
    container->Output("sed -i 's/^#\\?BEACONCAST_CARDS=.*/BEACONCAST_CARDS=" + std::to_string(cards) +
                      "/' /etc/default/beaconcast");
  }
  std::string Show(const std::string& property) {
    return container->Output("systemctl show -P " + property + " beaconcast");
  }
  std::string Status() { return container->Exec("systemctl status --no-pager --full -n 20 beaconcast").out; }
  std::string Journal(const std::string& options = "") {
    return container->Output("journalctl --sync; journalctl -u beaconcast -o cat --no-pager " + options);
  }
  // What the journal keeps at priority error or above, and warning or above.
  std::string ErrorJournal() { return Journal("-p err"); }
  std::string WarningJournal() { return Journal("-p warning"); }
  // The first frame sent after `since` (CLOCK_REALTIME, as the frames'
  // receive times); those sent before are passed by.
  static std::vector<testing_support::CapturedFrame> FirstFrameAfter(FrameCapture& capture, double since) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    testing_support::CapturedFrame frame;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture.Next(frame, 100) && frame.time > since) return {frame};
    }
    return {};
  }
  static double Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  // The stored number in a sequence file's text; 0 while the card has no
  // sequence file yet (a kill between its first frame and its first store),
  // as start-up reads it.
  static int NumberIn(const std::string& file) {
    if (file.empty()) return 0;
    std::smatch match;
    if (!std::regex_search(file, match, std::regex("SeqNr=(-?[0-9]+)"))) return -1;
    return std::stoi(match[1]);
  }

  std::unique_ptr<TestBed> bed;
  std::unique_ptr<Container> container;
};

TEST_F(ServiceTest, ActiveOnlyOnceTheCardsAreBoundThenSendsAsAnUnprivilegedUserAndStopsCleanly) {
  Configure(kThreeCards, 3);
  container->Output("printf '[SequenceNr]\\nSeqNr=41\\n' > /var/lib/beaconcast/TandixSequenceNr0.ini");
  FrameCapture peer0(bed->peer(), "pc0"), peer1(bed->peer(), "pc1"), peer2(bed->peer(), "pc2");

  const auto started = container->Exec("systemctl start beaconcast");
  ASSERT_EQ(started.exitStatus, 0) << started.err << Status();
  // systemctl start has returned, with the sender past its binding: a unit
  // that became active at once would still say which card it binds.
  EXPECT_EQ(Show("ActiveState"), "active");
  const std::string first = Show("StatusText");
  EXPECT_TRUE(first == "3 cards bound; sending" || first.rfind("3 of 3 cards sending", 0) == 0) << first;

  const auto frames0 = peer0.Collect(2, kHangLimit);
  const auto frames1 = peer1.Collect(2, kHangLimit);
  const auto frames2 = peer2.Collect(2, kHangLimit);
  ASSERT_EQ(frames0.size(), 2u) << Status();
  EXPECT_EQ(frames0[0].bytes, testing_support::ExpectedPrpFrame(bed->MacOf("c0"), 0, 42));
  EXPECT_EQ(FrameSequence(frames0[1].bytes), 43u);
  ASSERT_EQ(frames1.size(), 2u);
  EXPECT_EQ(frames1[0].bytes[18], 0x17);  // the HSR variant
  ASSERT_EQ(frames2.size(), 2u);
  EXPECT_EQ(FrameSequence(frames2[1].bytes), 2u);

  const std::string pid = Show("MainPID");
  EXPECT_EQ(container->Output("stat -c %U /proc/" + pid), "beaconcast");
  const std::string caps = container->Output("grep ^Cap /proc/" + pid + "/status");
  EXPECT_NE(caps.find("CapEff:\t0000000000002000"), std::string::npos) << caps;  // CAP_NET_RAW alone
  EXPECT_NE(caps.find("CapBnd:\t0000000000002000"), std::string::npos) << caps;

  const std::regex passLine("3 of 3 cards sending; pass [0-9]+ took [0-9]+\\.[0-9] ms");
  EXPECT_TRUE(Eventually([&] { return std::regex_match(Show("StatusText"), passLine); })) << Show("StatusText");
  EXPECT_NE(Status().find("Status: \"3 of 3 cards sending; pass "), std::string::npos) << Status();

  const auto stopped = container->Exec("systemctl stop beaconcast");
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_EQ(Show("ActiveState"), "inactive");
  EXPECT_EQ(Show("Result"), "success");
  EXPECT_EQ(Journal().find("Killing"), std::string::npos) << "the stop had to kill: " << Journal();
}

TEST_F(ServiceTest, TheStatusLineNamesCardsThatCannotStoreOrSend) {
  Configure(kThreeCards, 3);
  ASSERT_EQ(container->Exec("systemctl start beaconcast").exitStatus, 0) << Status();
  const auto statusHas = [&](const std::string& text) {
    return Eventually([&] { return Show("StatusText").find(text) != std::string::npos; });
  };

  // No card can store: the directory takes no new file, and the files that
  // are there already (written in place) take no write either, whichever of
  // them the first passes have made by now.
  const std::string files = std::string(kStateDirectory) + "/TandixSequenceNr*.ini";
  container->Output(std::string("chmod 0550 ") + kStateDirectory + " && chmod a-w " + files + " 2>/dev/null; true");
  EXPECT_TRUE(statusHas("card 0: cannot write /var/lib/beaconcast/TandixSequenceNr0.ini: Permission denied"))
      << Show("StatusText");
  EXPECT_NE(Status().find("card 2: cannot write"), std::string::npos) << Status();
  EXPECT_NE(ErrorJournal().find("Cannot write /var/lib/beaconcast/TandixSequenceNr1.ini: Permission denied"),
            std::string::npos)
      << ErrorJournal();
  container->Output(std::string("chmod 0750 ") + kStateDirectory + " && chmod u+w " + files + " 2>/dev/null; true");
  EXPECT_TRUE(Eventually([&] { return Show("StatusText").find("cannot") == std::string::npos; }))
      << Show("StatusText");

  bed->Ip("link del c2");
  EXPECT_TRUE(statusHas("2 of 3 cards sending")) << Show("StatusText");
  const std::string status = Show("StatusText");
  EXPECT_NE(status.find("; card 2: cannot open rpcap://c2: "), std::string::npos) << status;
  EXPECT_EQ(Show("ActiveState"), "active");
}

TEST_F(ServiceTest, AKillOrAHangRestartsItAndTheNumberingGoesOn) {
  Configure(kThreeCards, 3);
  FrameCapture peer0(bed->peer(), "pc0");
  ASSERT_EQ(container->Exec("systemctl start beaconcast").exitStatus, 0) << Status();
  ASSERT_EQ(peer0.Collect(1, kHangLimit).size(), 1u);

  const struct {
    const char* signal;
    const char* journal;  // what systemd says of the end
  } cases[] = {
      {"KILL", "Main process exited, code=killed, status=9/KILL"},
      {"STOP", "Watchdog timeout"},  // a hang: only the watchdog ends it
  };
  int restarts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string pid = Show("MainPID");
    // The signal; then, once the process is dead or stopped, its stored
    // number, which nothing changes before the restart: systemd restarts it
    // 5 s after its end, a hung one only once the watchdog ended it.
    const std::string file = container->Output(
        std::string("kill -") + c.signal + " " + pid + " && while [ -d /proc/" + pid +
        " ] && ! grep -q '^State:.*[TZ]' /proc/" + pid + "/status 2>/dev/null; do sleep 0.05; done; cat " +
        kStateDirectory + "/TandixSequenceNr0.ini 2>/dev/null || true");
    const double ended = Now();
    const int stored = NumberIn(file);
    ASSERT_TRUE(Eventually([&] { return Show("ActiveState") == "active" && Show("MainPID") != pid; })) << Status();
    // Its frames sent before the end are passed by.
    const auto frames = FirstFrameAfter(peer0, ended);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(FrameSequence(frames[0].bytes), static_cast<unsigned>(stored + 1));
    EXPECT_EQ(Show("NRestarts"), std::to_string(++restarts));
    EXPECT_NE(Journal().find(c.journal), std::string::npos) << Journal();
  }
}

TEST_F(ServiceTest, ACardThatCannotBeBoundLeavesItStoppedWithTheReason) {
  Configure("[GUID]\nPrpCard0=c0\nPrpCard1=any\n", 2);
  const auto started = container->Exec("systemctl start beaconcast");
  EXPECT_NE(started.exitStatus, 0);
  EXPECT_EQ(Show("ActiveState"), "failed");
  // Well past the restart delay: still stopped, never restarted.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(Show("ActiveState"), "failed");
  EXPECT_EQ(Show("NRestarts"), "0");
  const std::string status = Status();
  EXPECT_NE(status.find("Status: \"Stopped: Invalid Selection (Try another device): card 1 (PrpCard1=any) has no "
                        "network adapter behind its device rpcap://any\""),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("]: Invalid Selection (Try another device)\n"), std::string::npos) << status;
  EXPECT_NE(ErrorJournal().find("Invalid Selection (Try another device)"), std::string::npos) << ErrorJournal();
}

// As a service, a card whose GUID names no device (a typo, or none at all)
// is sent on nowhere: start-up stops before any frame, the unit is left
// failed and not restarted, and the journal's errors say which line to
// change in the file the administrator edits.
TEST_F(ServiceTest, ACardThatNamesNoDeviceSendsNothingAnywhereAndSaysWhichLine) {
  const struct {
    const char* configuration;
    const char* error;
    const char* status;
  } cases[] = {
      {"[GUID]\nPrpCard0=c0\nPrpCard1=eht2\n",
       "BeaconCast: card 1: \"eht2\" matches no device (/etc/beaconcast/TandixConfiguration.ini line 3: "
       "PrpCard1=\"eht2\"); as a service BeaconCast sends only on the device a card names: write "
       "PrpCard1=<interface> under [GUID] there (the interfaces: ip link)",
       "card 1 (PrpCard1=eht2) names no device (\"eht2\" matches no device)"},
      {"[GUID]\nPrpCard0=c0\n",
       "BeaconCast: card 1: no GUID configured (/etc/beaconcast/TandixConfiguration.ini has no PrpCard1 under [GUID])",
       "card 1 (PrpCard1=Null) names no device (no GUID configured)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    Configure(c.configuration, 2);
    container->Output("systemctl reset-failed beaconcast 2>/dev/null; true");
    FrameCapture peer0(bed->peer(), "pc0"), peer1(bed->peer(), "pc1"), peer2(bed->peer(), "pc2");
    const auto started = container->Exec("systemctl start beaconcast");
    EXPECT_NE(started.exitStatus, 0);
    EXPECT_EQ(Show("ActiveState"), "failed");
    // The sender has ended: whatever it had sent would be waiting here.
    for (FrameCapture* peer : {&peer0, &peer1, &peer2}) EXPECT_TRUE(peer->Collect(1, 2500ms).empty());
    // Well past the restart delay: still stopped, never restarted.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(Show("ActiveState"), "failed");
    EXPECT_EQ(Show("NRestarts"), "0");
    const std::string errors = ErrorJournal();
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    EXPECT_NE(errors.find("Invalid Selection (Try another device)"), std::string::npos) << errors;
    EXPECT_NE(Status().find(std::string("Status: \"Stopped: Invalid Selection (Try another device): ") + c.status),
              std::string::npos)
        << Status();
    // The trace reaches the journal as ever, at priority info.
    EXPECT_NE(Journal().find("cmpGUID[index]:"), std::string::npos) << Journal();
    EXPECT_EQ(errors.find("cmpGUID"), std::string::npos) << errors;
  }
}

// A mode written in the wrong case keeps its card (and the cards after it)
// from sending, as ever; the journal now says so as an error, with the line.
TEST_F(ServiceTest, AnUnknownModeIsAnErrorWithItsLineAndSendsAsBefore) {
  Configure("[GUID]\nPrpCard0=c0\nPrpCard1=c1\n[Mode]\nPrpCard1=HSR\n", 2);
  FrameCapture peer0(bed->peer(), "pc0"), peer1(bed->peer(), "pc1");
  ASSERT_EQ(container->Exec("systemctl start beaconcast").exitStatus, 0) << Status();
  EXPECT_EQ(peer0.Collect(2, kHangLimit).size(), 2u);
  EXPECT_TRUE(peer1.Collect(1, 2500ms).empty());
  EXPECT_EQ(Show("ActiveState"), "active");
  EXPECT_NE(ErrorJournal().find("BeaconCast: card 1: mode /etc/beaconcast/TandixConfiguration.ini line 5: "
                                "PrpCard1=\"HSR\" is neither prp nor hsr; this card sends nothing: write PrpCard1=prp "
                                "or PrpCard1=hsr (lower case) under [Mode] there"),
            std::string::npos)
      << ErrorJournal();
  EXPECT_NE(Status().find("card 1: mode \"HSR\" is neither prp nor hsr; no card from here on sends"),
            std::string::npos)
      << Status();
}

// The card count the systemd way: a drop-in as "systemctl edit" writes it,
// with nothing in /etc/default/beaconcast as shipped; without any, the start
// is skipped and says why and where the value came from, at warning
// priority. A count in /etc/default/beaconcast overrides the drop-in, and
// the skip says so; a count that is no number fails the start.
TEST_F(ServiceTest, ADropInSetsTheCardCountAndASkippedStartSaysWhereTheValueCameFrom) {
  Configure(kThreeCards, 0);
  container->Output("sed -i 's/^BEACONCAST_CARDS=.*/#BEACONCAST_CARDS=1/' /etc/default/beaconcast");
  const auto skipped = container->Exec("systemctl start beaconcast");
  EXPECT_EQ(skipped.exitStatus, 0) << skipped.err;
  EXPECT_EQ(Show("ActiveState"), "inactive");
  EXPECT_NE(Journal().find("Skipped due to 'exec-condition'"), std::string::npos) << Journal();
  const std::string unitsOwn =
      "Not started: BEACONCAST_CARDS is 0 as the unit ships it: neither a drop-in nor /etc/default/beaconcast sets "
      "it, so no card is served; set the number of cards with systemctl edit beaconcast "
      "(Environment=BEACONCAST_CARDS=1) or in /etc/default/beaconcast (BEACONCAST_CARDS=1).";
  EXPECT_NE(Status().find(unitsOwn), std::string::npos) << Status();
  EXPECT_NE(WarningJournal().find(unitsOwn), std::string::npos) << WarningJournal();
  EXPECT_EQ(ErrorJournal().find("Not started"), std::string::npos) << ErrorJournal();

  container->Output(
      "mkdir -p /etc/systemd/system/beaconcast.service.d && "
      "printf '[Service]\\nEnvironment=BEACONCAST_CARDS=2\\n' > /etc/systemd/system/beaconcast.service.d/override.conf"
      " && systemctl daemon-reload");
  FrameCapture peer1(bed->peer(), "pc1");
  ASSERT_EQ(container->Exec("systemctl start beaconcast").exitStatus, 0) << Status();
  EXPECT_TRUE(Eventually([&] { return Show("StatusText").rfind("2 of 2 cards sending; pass ", 0) == 0; }))
      << Show("StatusText");
  EXPECT_EQ(peer1.Collect(1, kHangLimit).size(), 1u);
  EXPECT_EQ(container->Output("tr '\\0' ' ' < /proc/" + Show("MainPID") + "/cmdline"), "/usr/sbin/BeaconCast 2 ");

  // 1.0.0's default file set the count; its 0 wins over the drop-in.
  container->Output("echo BEACONCAST_CARDS=0 >> /etc/default/beaconcast");
  const std::string line = container->Output("grep -c '' /etc/default/beaconcast");
  const auto overridden = container->Exec("systemctl restart beaconcast");
  EXPECT_EQ(overridden.exitStatus, 0) << overridden.err;
  EXPECT_EQ(Show("ActiveState"), "inactive");
  const std::string override =
      "Not started: BEACONCAST_CARDS is 0 in /etc/default/beaconcast line " + line +
      ", which overrides the drop-in /etc/systemd/system/beaconcast.service.d/override.conf (line 2), so no card is "
      "served; set the number of cards there, or remove that line and set it in the drop-in.";
  EXPECT_NE(WarningJournal().find(override), std::string::npos) << WarningJournal();
  EXPECT_NE(Status().find(override), std::string::npos) << Status();

  // No number: the restart fails and says so as an error, and it is not
  // tried again and again.
  container->Output("sed -i 's/^BEACONCAST_CARDS=0/BEACONCAST_CARDS=two/' /etc/default/beaconcast");
  const auto failed = container->Exec("systemctl restart beaconcast");
  EXPECT_NE(failed.exitStatus, 0);
  EXPECT_EQ(Show("ActiveState"), "failed");
  const std::string noNumber = "Not started: BEACONCAST_CARDS is \"two\" in /etc/default/beaconcast line " + line +
                               ", which overrides the drop-in /etc/systemd/system/beaconcast.service.d/override.conf "
                               "(line 2), which is no number of cards";
  EXPECT_NE(ErrorJournal().find(noNumber), std::string::npos) << ErrorJournal();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(Show("ActiveState"), "failed");
  EXPECT_EQ(Show("NRestarts"), "0");
}

TEST_F(ServiceTest, TheHardeningRatesAtMostOnePointTwo) {
  const std::string report = container->Output("systemd-analyze security --no-pager beaconcast");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(report, match, std::regex("Overall exposure level for beaconcast.service: ([0-9.]+)")))
      << report;
  const double exposure = std::stod(match[1]);
  std::cout << "systemd-analyze security: " << match[0] << "\n";
  EXPECT_LE(exposure, 1.2) << report;
}

}  // namespace
