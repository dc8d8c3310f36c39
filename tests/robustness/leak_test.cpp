// SPDX-License-Identifier: Apache-2.0
// Leaks and growth: the four tools and a bounded sender run under valgrind's
// memcheck, and a soak of the real sender without its pause that must not
// grow in memory or open file descriptors. The soak counts passes, not
// seconds: a few thousand passes show a per-pass leak of the real process on
// any machine; the cycle's own code runs a hundred thousand passes in-process
// (tests/robustness/soak_test.cpp).
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinaryPath;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;
using testing_support::TestBed;

const std::vector<std::string> kMemcheck = {"/usr/bin/valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                                            "--errors-for-leak-kinds=definite", "--error-exitcode=99"};

// Memcheck's verdict: no error and nothing definitely lost.
void ExpectClean(const ProcessResult& result, const std::string& what) {
  EXPECT_NE(result.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << what << "\n" << result.err;
  const bool allFreed = result.err.find("All heap blocks were freed") != std::string::npos;
  const bool noneLost = result.err.find("definitely lost: 0 bytes") != std::string::npos;
  EXPECT_TRUE(allFreed || noneLost) << what << "\n" << result.err;
}

int StoredNumber(const std::string& file) {
  std::ifstream in(file);
  std::string header, line;
  std::getline(in, header);
  std::getline(in, line);
  return line.rfind("SeqNr=", 0) == 0 ? std::atoi(line.c_str() + 6) : -1;
}

class LeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::Shell("test -x /usr/bin/valgrind") != 0) GTEST_SKIP() << "valgrind is not installed";
  }
};

TEST_F(LeakTest, TheBoardToolsAreCleanUnderMemcheck) {
  TempDir state;
  const std::vector<std::vector<std::string>> runs = {
      {"UseTwinLan", "1"}, {"UseRingLan"}, {"PortLamp", "2"}, {"PortLamp"}, {"PinLamp", "1", "0", "3"}, {"PinLamp"}};
  for (const auto& run : runs) {
    std::vector<std::string> argv = kMemcheck;
    argv.push_back(BinaryPath(run[0]));
    argv.insert(argv.end(), run.begin() + 1, run.end());
    ProcessOptions options;
    options.env["BOARDCTL_STATE_DIR"] = state.path();
    options.input = "4\n";
    const ProcessResult result = testing_support::RunProcess(argv, options);
    EXPECT_EQ(result.exitStatus, 0) << run[0];
    ExpectClean(result, run[0]);
  }
}

TEST_F(LeakTest, TheSenderIsCleanUnderMemcheck) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0", true);
  bed.AddCard("c1");
  TempDir dir;
  std::ofstream(dir / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=any\n[Mode]\nPrpCard1=hsr\n";
  ProcessOptions options;
  options.netns = bed.host();
  options.workingDirectory = dir.path();

  // Start-up, a few passes, then stopped from outside as in service.
  std::vector<std::string> argv = kMemcheck;
  argv.insert(argv.end(), {BinaryPath("BeaconCast"), "2"});
  Process sender(argv, options);
  ASSERT_TRUE(sender.WaitForOutput("SendARP Failed. No default gateway\n\n", 2 * testing_support::kHangLimit))
      << sender.Output();
  // A few passes: both cards have stored their second number.
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return StoredNumber(dir / "TandixSequenceNr0.ini") >= 2 && StoredNumber(dir / "TandixSequenceNr1.ini") >= 2; },
      2 * testing_support::kHangLimit));
  const ProcessResult running = sender.Stop(SIGTERM);
  ExpectClean(running, "BeaconCast 2");

  // The orderly stop at a card without adapter.
  argv.back() = "3";
  const ProcessResult stopped = testing_support::RunProcess(argv, options);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("Invalid Selection (Try another device)\n"), std::string::npos);
  ExpectClean(stopped, "BeaconCast 3");
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

// The descriptors the process keeps: within a step it holds a capture
// socket or a file for a moment, so the fewest seen over many looks count.
int KeptDescriptors(pid_t pid) {
  int fewest = OpenDescriptors(pid);
  for (int look = 0; look < 100; ++look) {
    fewest = std::min(fewest, OpenDescriptors(pid));
    std::this_thread::sleep_for(1ms);
  }
  return fewest;
}

constexpr long kWarmUpPasses = 100;
constexpr long kSoakPasses = 1500;

TEST(Soak, ThousandsOfPassesOfTheRealSenderGrowNeitherMemoryNorDescriptors) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0");
  // The soak looks for growth, not for durability: its files live in memory
  // so that the passes come quickly.
  TempDir dir("/dev/shm");
  std::ofstream(dir / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\n";
  // Start just before the wrap, so the soak runs through it.
  std::ofstream(dir / "TandixSequenceNr0.ini") << "[SequenceNr]\nSeqNr=65000\n";
  ProcessOptions options;
  options.netns = bed.host();
  options.workingDirectory = dir.path();
  Process sender({BinaryPath("beaconcast_nopause"), "1"}, options);

  // Passes done, from the stored number: it steps by one modulo 65535 in
  // every pass (..., 65534, 0, 1, ...), and is read far more often than it
  // could go round. Only a sender that stops making passes altogether fails
  // the wait.
  long passes = 0;
  int last = 65000;
  const auto waitFor = [&](long count) {
    auto lastProgress = std::chrono::steady_clock::now();
    while (passes < count && sender.Running()) {
      if (std::chrono::steady_clock::now() - lastProgress > testing_support::kHangLimit) return false;
      std::this_thread::sleep_for(5ms);
      const int now = StoredNumber(dir / "TandixSequenceNr0.ini");
      if (now < 0 || now == last) continue;
      passes += ((now - last) % 65535 + 65535) % 65535;
      last = now;
      lastProgress = std::chrono::steady_clock::now();
    }
    return passes >= count;
  };
  ASSERT_TRUE(waitFor(kWarmUpPasses)) << "stuck after " << passes << " passes\n" << sender.Output();
  const long rssBefore = StatusKiB(sender.pid(), "RssAnon");
  const int fdsBefore = KeptDescriptors(sender.pid());
  const long passesBefore = passes;
  ASSERT_TRUE(waitFor(passesBefore + kSoakPasses)) << "stuck after " << passes << " passes";
  const long rssAfter = StatusKiB(sender.pid(), "RssAnon");
  const int fdsAfter = KeptDescriptors(sender.pid());
  const long peak = StatusKiB(sender.pid(), "VmHWM");
  sender.Stop(SIGTERM);

  printf("soak: after %ld passes %ld KiB anonymous resident, %d descriptors; after %ld passes %ld KiB "
         "(peak %ld KiB), %d descriptors\n",
         passesBefore, rssBefore, fdsBefore, passes, rssAfter, peak, fdsAfter);
  RecordProperty("rssBeforeKiB", static_cast<int>(rssBefore));
  RecordProperty("rssAfterKiB", static_cast<int>(rssAfter));
  EXPECT_EQ(fdsAfter, fdsBefore);
  // A few pages of allocator slack, never a per-pass growth: a pass that
  // kept even one small allocation (32 bytes with malloc's own header) would
  // grow the process by 48 KiB over these passes.
  EXPECT_LE(rssAfter, rssBefore + 16);
}

}  // namespace
