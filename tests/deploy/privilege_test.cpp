// SPDX-License-Identifier: Apache-2.0
// The installed BeaconCast run as the service runs it: an unprivileged user
// holding only CAP_NET_RAW, in a test-bed namespace.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FrameCapture;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TempDir;
using testing_support::TestBed;

constexpr char kNobody[] = "65534";

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    if (testing_support::Shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not available";
    ProcessOptions install;
    install.env["DESTDIR"] = stage.path();
    const auto result = testing_support::RunProcess({"/usr/bin/env", "cmake", "--install", BEACONCAST_BUILD_DIR,
                                                     "--prefix", "/usr", "--component", "Unspecified"},
                                                    install);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0");
    std::ofstream(work / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\n";
    ASSERT_EQ(chown(work.path().c_str(), 65534, 65534), 0);
  }

  // BeaconCast 1 as user 65534 with exactly the capabilities given.
  std::unique_ptr<Process> Start(const std::string& capabilities) {
    ProcessOptions options;
    options.netns = bed->host();
    options.workingDirectory = work.path();
    return std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                 std::string("--regid=") + kNobody, "--clear-groups",
                                 "--inh-caps=-all" + capabilities, "--ambient-caps=-all" + capabilities,
                                 "--bounding-set=-all" + capabilities, "--no-new-privs", "--",
                                 stage / "usr/sbin/BeaconCast", "1"},
        options);
  }

  std::string SequenceFile() {
    std::ifstream in(work / "TandixSequenceNr0.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir stage;
  TempDir work;
  std::unique_ptr<TestBed> bed;
};

TEST_F(PrivilegeTest, CapNetRawAloneIsEnoughToBindSendAndStore) {
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start(",+net_raw");
  const auto frames = peer.Collect(2, testing_support::kHangLimit);
  // Stored as the user it runs as: number 2 or, should the test have been
  // slow, a later one.
  EXPECT_TRUE(testing_support::Eventually([&] {
    unsigned n = 0;
    const std::string file = SequenceFile();
    return sscanf(file.c_str(), "[SequenceNr]\nSeqNr=%u\n", &n) == 1 && n >= 2 &&
           file == "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n";
  })) << SequenceFile();
  const auto result = sender->Stop(SIGTERM);
  ASSERT_EQ(frames.size(), 2u) << result.out << result.err;
  EXPECT_EQ(testing_support::FrameSequence(frames[1].bytes), 2u);
  EXPECT_EQ(result.out.find("Cannot"), std::string::npos) << result.out;
}

// Without the capability the library's reason stays in the trace, and
// standard error names what is missing once, however many passes fail.
TEST_F(PrivilegeTest, WithoutItTheLibrarysReasonIsShownAndTheCapabilityNamedOnce) {
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start("");
  ASSERT_TRUE(sender->WaitForOutput("Cannot open rpcap://c0: ", testing_support::kHangLimit)) << sender->Output();
  // The number goes on and is stored even while nothing can be sent: two
  // passes at least before the end.
  EXPECT_TRUE(testing_support::Eventually([&] {
    unsigned n = 0;
    return sscanf(SequenceFile().c_str(), "[SequenceNr]\nSeqNr=%u\n", &n) == 1 && n >= 2;
  })) << SequenceFile();
  EXPECT_TRUE(peer.Collect(1, 500ms).empty());
  const auto result = sender->Stop(SIGTERM);
  EXPECT_NE(result.out.find("Cannot open rpcap://c0: socket: Operation not permitted\n"), std::string::npos)
      << result.out;
  const std::string hint =
      "BeaconCast: cannot send on rpcap://c0 (socket: Operation not permitted): sending needs the capability "
      "CAP_NET_RAW, which the service has (systemctl start beaconcast); or run BeaconCast as root\n";
  EXPECT_NE(result.err.find(hint), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("CAP_NET_RAW"), result.err.rfind("CAP_NET_RAW")) << result.err;
}

}  // namespace
