// SPDX-License-Identifier: Apache-2.0
// Faults while the sender runs, on the test bed: its card goes down, its
// sequence file becomes immutable, its file system fills up, its directory
// is not its own. The sender keeps running, frames resume where they can, no
// file is ever corrupted, and once the fault clears the file catches up with
// the current number. A fault is judged by the frames sent after it was in
// place (their receive times tell), however long the test took to put it
// there: the sender's pause is no window the test has to hit.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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

// Seconds on CLOCK_REALTIME, the clock of the frames' receive times.
double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The number a sequence file holds, followed by `rest`; -1 otherwise.
int NumberIn(const std::string& text, const std::string& rest = "") {
  unsigned n = 0;
  if (sscanf(text.c_str(), "[SequenceNr]\nSeqNr=%u\n", &n) != 1 || text != Seq(n) + rest) return -1;
  return static_cast<int>(n);
}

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
  // The next frame's number; every frame follows the one before it.
  unsigned NextFrame(FrameCapture& peer, double* time = nullptr) {
    const auto frames = peer.Collect(1, testing_support::kHangLimit);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return 0;
    const unsigned n = FrameSequence(frames[0].bytes);
    if (last_ >= 0) {
      EXPECT_EQ(n, static_cast<unsigned>(last_) + 1);
    }
    last_ = static_cast<int>(n);
    if (time != nullptr) *time = frames[0].time;
    return n;
  }
  // The first frame sent after `since`, a moment taken once a fault was in
  // place: those sent before it are passed by.
  unsigned FirstFrameAfter(FrameCapture& peer, double since) {
    for (;;) {
      double time = 0;  // stays 0 when no frame came
      const unsigned n = NextFrame(peer, &time);
      if (time == 0 || time > since) return n;
    }
  }
  // Waits until the file holds `at_least` or a later number, then `rest`.
  bool CaughtUp(const std::function<std::string()>& file, unsigned at_least, const std::string& rest = "") {
    return Eventually([&] { return NumberIn(file(), rest) >= static_cast<int>(at_least); });
  }

  std::unique_ptr<TestBed> bed;
  TempDir dir;
  int last_ = -1;  // the last frame's number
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
  last_ = -1;  // the numbers of the passes without the card were never on the wire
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
  ASSERT_TRUE(CaughtUp([&] { return File(); }, 1)) << File();
  if (Shell("chattr +i " + dir / "TandixSequenceNr0.ini" + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  const double fixed = Now();
  // The first frame sent after the fault: its write-back and every later
  // one are refused. The one before it was under way meanwhile, so the file
  // holds that frame's number or the one before.
  const unsigned first = FirstFrameAfter(peer, fixed);
  const int kept = NumberIn(File());
  EXPECT_TRUE(kept + 1 == static_cast<int>(first) || kept + 2 == static_cast<int>(first))
      << "first frame after the fault " << first << ", file " << File();
  EXPECT_GE(kept, 1);
  NextFrame(peer);
  EXPECT_EQ(File(), Seq(static_cast<unsigned>(kept)));
  Shell("chattr -i " + dir / "TandixSequenceNr0.ini");
  const unsigned back = FirstFrameAfter(peer, Now());
  EXPECT_TRUE(CaughtUp([&] { return File(); }, back)) << back << " " << File();
  EXPECT_TRUE(sender->Running());
  // No temporary file was left by the refused writes.
  EXPECT_EQ(Capture("ls -A " + dir.path()),
            ".TandixSequenceNr0.ini.inistore-record\nTandixConfiguration.ini\n"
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
  ASSERT_TRUE(CaughtUp(inFile, 1)) << inFile();

  // Full: no new file can be made, but the file itself still takes each
  // number in place: two frames sent after the file system filled up are
  // both stored.
  Shell(inside + "'dd if=/dev/zero of=" + mountPoint + "/filler bs=4k 2>/dev/null; true'");
  const std::string probe = mountPoint + "/probe";
  EXPECT_NE(Shell(inside + "'if echo > " + probe + "; then rm " + probe + "; exit 0; fi; rm -f " + probe + "; exit 1' 2>/dev/null"), 0)
      << "the file system is not full";
  const unsigned full = FirstFrameAfter(peer, Now());
  const unsigned second = NextFrame(peer);
  EXPECT_EQ(second, full + 1);
  EXPECT_TRUE(CaughtUp(inFile, second)) << inFile();
  EXPECT_TRUE(sender.Running());

  Shell(inside + "'rm " + mountPoint + "/filler'");
  const unsigned back = FirstFrameAfter(peer, Now());
  EXPECT_TRUE(CaughtUp(inFile, back)) << back << " " << inFile();
  EXPECT_EQ(Capture(inside + "'ls -A " + mountPoint + "'"),
            ".TandixSequenceNr0.ini.inistore-record\nTandixConfiguration.ini\n"
            "TandixSequenceNr0.ini\n");
  sender.Stop(SIGTERM);
}

// A directory the sender may not change (root's, mode 755) holding a
// sequence file that the sender's user may write: every number is stored
// all the same, and a second sender is kept out, of the same user or root.
// While the file cannot be written either, the sender says so once, with
// the file and the cause.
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
    EXPECT_TRUE(CaughtUp([&] { return File(); }, n, keep)) << File();
  }
  const std::string refused = "BeaconCast: another BeaconCast keeps " + file + "; this one stops (exit status 3)\n";
  for (const auto& second : {asUser, std::vector<std::string>{BinaryPath("BeaconCast"), "1"}}) {
    const auto run = testing_support::RunProcess(second, options);
    EXPECT_EQ(run.exitStatus, 3) << second.front() << "\n" << run.err;
    EXPECT_EQ(run.err, refused) << second.front();
  }
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  // The first frame sent once the file could not be written: the number
  // before it, or the one before that when its write-back was under way as
  // the mode changed, stays in the file.
  const unsigned first = FirstFrameAfter(peer, Now());
  const int kept = NumberIn(File(), keep);
  EXPECT_TRUE(kept + 1 == static_cast<int>(first) || kept + 2 == static_cast<int>(first))
      << "first frame after the fault " << first << ", file " << File();
  EXPECT_GE(kept, 44);
  NextFrame(peer);  // sent after the refused write-back of the first
  EXPECT_EQ(File(), Seq(static_cast<unsigned>(kept)) + keep);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const unsigned back = FirstFrameAfter(peer, Now());
  EXPECT_TRUE(CaughtUp([&] { return File(); }, back, keep)) << back << " " << File();
  const std::string out = sender.Stop(SIGTERM).out;
  const std::string line = "Cannot write " + file + ": Permission denied\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(Capture("ls -A " + dir.path()), "TandixConfiguration.ini\nTandixSequenceNr0.ini\n");
}

}  // namespace
