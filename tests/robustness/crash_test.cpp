// SPDX-License-Identifier: Apache-2.0
// Crash consistency, measured: the real transmit cycle without its pause, so
// that writes come back to back, is killed with SIGKILL at random moments
// and started again, hundreds of times. After every kill the sequence file
// must be complete and hold the last number sent or the one before it; after
// every start the first frame must carry that number plus one.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedFrame;
using testing_support::FrameCapture;
using testing_support::FrameSequence;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TempDir;
using testing_support::TestBed;

constexpr int kKills = 500;

// The number a sequence file holds after the frame that carried `wire`.
unsigned StoredAfter(unsigned wire) { return wire == 65535 ? 0 : wire; }
// The frame that follows a stored number.
unsigned NextFrame(unsigned stored) { return (stored + 1) & 0xFFFF; }

TEST(CrashConsistency, EveryKillLeavesTheLastOrThePreviousNumber) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0");
  TempDir dir;
  std::ofstream(dir / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\n";
  FrameCapture peer(bed.peer(), "pc0");
  std::mt19937 random(20261212);

  int killsDuringStartUp = 0, lastNumberKept = 0, previousNumberKept = 0;
  long framesSeen = 0;
  unsigned stored = 0;
  bool haveStored = false;
  std::string lastContent;  // the file after the last kill ("" before the first write)
  for (int kill = 0; kill < kKills; ++kill) {
    ProcessOptions options;
    options.netns = bed.host();
    options.workingDirectory = dir.path();
    Process sender({testing_support::BinaryPath("beaconcast_nopause"), "1"}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 60000);
    std::vector<unsigned> frames;
    CapturedFrame frame;
    while (std::chrono::steady_clock::now() < deadline) {
      if (peer.Next(frame, 1)) frames.push_back(FrameSequence(frame.bytes));
    }
    sender.Stop(SIGKILL);
    while (peer.Next(frame, 20)) frames.push_back(FrameSequence(frame.bytes));
    framesSeen += static_cast<long>(frames.size());

    // The first frame of every start follows the number stored before it.
    if (!frames.empty() && haveStored) {
      ASSERT_EQ(frames.front(), NextFrame(stored)) << "start " << kill;
    }
    std::ifstream in(dir / "TandixSequenceNr0.ini");
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (frames.empty()) {
      // Killed before its first frame: the file is as the last run left it.
      ++killsDuringStartUp;
      ASSERT_EQ(text, lastContent) << "kill " << kill;
      continue;
    }
    unsigned now = 0;  // a file not written yet reads as 0
    if (!text.empty() || !lastContent.empty()) {  // once written, the file never goes
      ASSERT_EQ(sscanf(text.c_str(), "[SequenceNr]\nSeqNr=%u\n", &now), 1) << "kill " << kill << ": " << text;
      ASSERT_EQ(text, "[SequenceNr]\nSeqNr=" + std::to_string(now) + "\n") << "kill " << kill;
    }
    const unsigned last = frames.back();
    if (now == StoredAfter(last)) {
      ++lastNumberKept;
    } else {
      ASSERT_EQ(NextFrame(now), last) << "kill " << kill << ": file " << now << ", last frame " << last;
      ++previousNumberKept;
    }
    stored = now;
    haveStored = true;
    lastContent = text;
  }
  // A kill between naming a new file and renaming it can leave that file;
  // the next start removes it, so after one more start nothing is left but
  // the two files and the sequence file's record.
  {
    ProcessOptions options;
    options.netns = bed.host();
    options.workingDirectory = dir.path();
    Process sender({testing_support::BinaryPath("BeaconCast"), "1"}, options);
    CapturedFrame frame;
    ASSERT_TRUE(peer.Next(frame, static_cast<int>(testing_support::kHangLimit.count())));
    // Stopped in its pause, once the frame's number is stored.
    const std::string stored = "[SequenceNr]\nSeqNr=" + std::to_string(StoredAfter(FrameSequence(frame.bytes))) + "\n";
    EXPECT_TRUE(testing_support::Eventually([&] {
      std::ifstream in(dir / "TandixSequenceNr0.ini");
      std::stringstream content;
      content << in.rdbuf();
      return content.str() == stored;
    }));
    sender.Stop(SIGTERM);
  }
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"TandixConfiguration.ini", "TandixSequenceNr0.ini",
                                         ".TandixSequenceNr0.ini.inistore-record",
                                         ".TandixSequenceNr0.ini.inistore-lock"}));
  printf("crash consistency: %d kills, %ld frames; file held the last number %d times, the one before %d times; "
         "%d kills came before the first frame\n",
         kKills, framesSeen, lastNumberKept, previousNumberKept, killsDuringStartUp);
  RecordProperty("kills", kKills);
  RecordProperty("frames", static_cast<int>(framesSeen));
  RecordProperty("lastNumberKept", lastNumberKept);
  RecordProperty("previousNumberKept", previousNumberKept);
  EXPECT_GT(lastNumberKept, 0);
}

}  // namespace
