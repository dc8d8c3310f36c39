// SPDX-License-Identifier: Apache-2.0
// Faults while the sender runs, on the test bed: its card goes down, its
// sequence file becomes immutable, its file system fills up, its directory
// is not its own. The sender keeps running, frames resume where they can, no
// file is ever corrupted, and once the fault clears the file catches up with
// the current number.
#include <signal.h>
#include <sys/stat.h>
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
using testing_support::BinaryPath;
using testing_support::Eventually;
using testing_support::FrameCapture;
using testing_support::FrameSequence;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::Shell;
using testing_support::TempDir;
using testing_support::TestBed;

std::string Seq(unsigned n) { return "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n"; }

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0");
    std::ofstream(dir / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\n";
  }
  std::unique_ptr<Process> Start() {
    ProcessOptions options;
    options.netns = bed->host();
    options.workingDirectory = dir.path();
    return std::make_unique<Process>(std::vector<std::string>{BinaryPath("BeaconCast"), "1"}, options);
  }
  std::string File() { return Capture("cat " + dir / "TandixSequenceNr0.ini"); }
  // The stored number, -1 while the file does not hold one.
  int Stored() {
    int n = -1;
    return sscanf(File().c_str(), "[SequenceNr]\nSeqNr=%d", &n) == 1 ? n : -1;
  }
  unsigned NextFrame(FrameCapture& peer) {
    const auto frames = peer.Collect(1, testing_support::kHangLimit);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? 0 : FrameSequence(frames[0].bytes);
  }

  std::unique_ptr<TestBed> bed;
  TempDir dir;
};

TEST_F(FaultTest, TheCardGoesDownAndComesBack) {
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start();
  EXPECT_EQ(NextFrame(peer), 1u);
  bed->Ip("link set c0 down");
  // Two passes without the card: the number goes on and is stored.
  int stored = -1;
  EXPECT_TRUE(Eventually([&] { return (stored = Stored()) >= 3; })) << File();
  EXPECT_TRUE(sender->Running());
  bed->Ip("link set c0 up");
  const unsigned back = NextFrame(peer);
  EXPECT_GT(back, static_cast<unsigned>(stored));
  EXPECT_TRUE(Eventually([&] { return File() == Seq(back); })) << back << " " << File();
  const std::string out = sender->Stop(SIGTERM).out;
  const std::string line = "Cannot open rpcap://c0: ";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

TEST_F(FaultTest, AnImmutableSequenceFileIsLeftAsItIsAndCaughtUpAfterwards) {
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start();
  EXPECT_EQ(NextFrame(peer), 1u);
  ASSERT_TRUE(Eventually([&] { return File() == Seq(1); }));
  if (Shell("chattr +i " + dir / "TandixSequenceNr0.ini" + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  EXPECT_EQ(NextFrame(peer), 2u);
  EXPECT_EQ(NextFrame(peer), 3u);
  EXPECT_EQ(File(), Seq(1));
  Shell("chattr -i " + dir / "TandixSequenceNr0.ini");
  EXPECT_EQ(NextFrame(peer), 4u);
  EXPECT_TRUE(Eventually([&] { return File() == Seq(4); })) << File();
  EXPECT_TRUE(sender->Running());
  // No temporary file was left by the refused writes.
  EXPECT_EQ(Capture("ls -A " + dir.path()),
            ".TandixSequenceNr0.ini.inistore-lock\n.TandixSequenceNr0.ini.inistore-record\nTandixConfiguration.ini\n"
            "TandixSequenceNr0.ini\n");
}

TEST_F(FaultTest, AFullFileSystemLosesNoFileAndNoNumber) {
  if (Shell("command -v unshare nsenter >/dev/null") != 0) GTEST_SKIP() << "unshare/nsenter are not available";
  // The working directory is a small tmpfs, seen only by the sender's own
  // mount namespace.
  const std::string mountPoint = dir / "small";
  Shell("mkdir " + mountPoint);
  const std::string script = "mount --make-rprivate / && mount -t tmpfs -o size=64k,nr_inodes=64 none " + mountPoint +
                             " && cp " + dir / "TandixConfiguration.ini " + mountPoint + " && cd " + mountPoint +
                             " && exec ip netns exec " + bed->host() + " " + BinaryPath("BeaconCast") + " 1";
  FrameCapture peer(bed->peer(), "pc0");
  Process sender({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
  const std::string inside = "nsenter -t " + std::to_string(sender.pid()) + " -m sh -c ";
  EXPECT_EQ(NextFrame(peer), 1u);
  const std::string file = mountPoint + "/TandixSequenceNr0.ini";
  const auto inFile = [&] { return Capture(inside + "'cat " + file + "'"); };
  ASSERT_TRUE(Eventually([&] { return inFile() == Seq(1); })) << inFile();

  // Full: no new file can be made, but the file itself still takes each
  // number in place.
  Shell(inside + "'dd if=/dev/zero of=" + mountPoint + "/filler bs=4k 2>/dev/null; true'");
  EXPECT_EQ(NextFrame(peer), 2u);
  EXPECT_EQ(NextFrame(peer), 3u);
  EXPECT_TRUE(Eventually([&] { return inFile() == Seq(3); })) << inFile();
  EXPECT_TRUE(sender.Running());

  Shell(inside + "'rm " + mountPoint + "/filler'");
  const unsigned back = NextFrame(peer);
  EXPECT_EQ(back, 4u);
  EXPECT_TRUE(Eventually([&] { return inFile() == Seq(back); })) << inFile();
  EXPECT_EQ(Capture(inside + "'ls -A " + mountPoint + "'"),
            ".TandixSequenceNr0.ini.inistore-lock\n.TandixSequenceNr0.ini.inistore-record\nTandixConfiguration.ini\n"
            "TandixSequenceNr0.ini\n");
  sender.Stop(SIGTERM);
}

// A directory the sender may not change (root's, mode 755) holding a
// sequence file that the sender's user may write: every number is stored
// all the same, and the directory itself keeps a second sender out, of the
// same user or root (who could make a lock file there). While the file
// cannot be written either, the sender says so once, with the file and the
// cause.
TEST_F(FaultTest, ADirectoryTheSenderMayNotChangeStillStoresEveryNumber) {
  if (Shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not available";
  const std::string file = dir / "TandixSequenceNr0.ini";
  const std::string keep = "[Keep]\nA=1\n";
  std::ofstream(file) << Seq(41) << keep;
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  FrameCapture peer(bed->peer(), "pc0");
  ProcessOptions options;
  options.netns = bed->host();
  options.workingDirectory = dir.path();
  const std::vector<std::string> asUser = {"/usr/bin/setpriv",         "--reuid=65534",
                                            "--regid=65534",            "--clear-groups",
                                            "--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw",
                                            "--",                       BinaryPath("BeaconCast"),
                                            "1"};
  Process sender(asUser, options);
  for (unsigned n = 42; n <= 44; ++n) {
    EXPECT_EQ(NextFrame(peer), n);
    EXPECT_TRUE(Eventually([&] { return File() == Seq(n) + keep; })) << File();
  }
  const std::string refused = "BeaconCast: another BeaconCast keeps " + file + "; this one stops (exit status 3)\n";
  for (const auto& second : {asUser, std::vector<std::string>{BinaryPath("BeaconCast"), "1"}}) {
    const auto run = testing_support::RunProcess(second, options, 10s);
    EXPECT_EQ(run.exitStatus, 3) << second.front() << "\n" << run.err;
    EXPECT_EQ(run.err, refused) << second.front();
  }
  // Root's refused sender made the lock file it then could not take.
  ASSERT_EQ(unlink((dir / ".TandixSequenceNr0.ini.inistore-lock").c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  EXPECT_EQ(NextFrame(peer), 45u);
  EXPECT_EQ(NextFrame(peer), 46u);  // sent after the refused write-back of 45
  EXPECT_EQ(File(), Seq(44) + keep);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(NextFrame(peer), 47u);
  EXPECT_TRUE(Eventually([&] { return File() == Seq(47) + keep; })) << File();
  const std::string out = sender.Stop(SIGTERM).out;
  const std::string line = "Cannot write " + file + ": Permission denied\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(Capture("ls -A " + dir.path()), "TandixConfiguration.ini\nTandixSequenceNr0.ini\n");
}

}  // namespace
