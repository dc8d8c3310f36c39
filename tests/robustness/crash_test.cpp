// SPDX-License-Identifier: Apache-2.0
// Crash consistency, measured: the real transmit cycle without its pause, so
// that writes come back to back, is killed with SIGKILL and started again,
// hundreds of times. After every kill the sequence file must be complete and
// hold the last number sent or the one before it; after every start the
// first frame must carry that number plus one.
//
// The kills land where the test puts them, whatever the machine's speed: a
// few during start-up (a moment after the start, before the sender could
// have bound its card), the others once the start's first frame is on the
// wire and a chosen number of further frames with it, then after a small
// random delay; every fifth of these once the sender, frozen at a random
// moment, holds the number of the last frame on the wire in its file. Which start a frame belongs to is
// told by its receive time, not by when it is read: a frame still on its
// way when its sender was killed is counted with that sender's start.
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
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
using testing_support::kHangLimit;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TempDir;
using testing_support::TestBed;

constexpr int kKills = 500;
constexpr int kStartUpKillEvery = 25;  // kills 0, 25, 50, ...: during start-up
constexpr int kSettledKillEvery = 5;   // kills 1, 6, 11, ...: once the last number is stored
constexpr unsigned kMostFurtherFrames = 20;
constexpr unsigned kMostDelayUs = 5000;  // a write-back or more, even on a fast disk

// The number a sequence file holds after the frame that carried `wire`.
unsigned StoredAfter(unsigned wire) { return wire == 65535 ? 0 : wire; }
// The frame that follows a stored number.
unsigned NextFrame(unsigned stored) { return (stored + 1) & 0xFFFF; }

// Seconds on CLOCK_REALTIME, the clock of the frames' receive times.
double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The process's state letter in /proc ('T' once stopped), '\0' when gone.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// One start of the sender: from just before it was started to just after it
// was reaped, and the frames it sent meanwhile.
struct Start {
  double began = 0;
  double ended = std::numeric_limits<double>::infinity();  // still running
  std::vector<std::pair<double, unsigned>> frames;          // receive time, number
  std::string fileAfter;                                    // the sequence file after the kill
};

class Starts {
 public:
  explicit Starts(FrameCapture& peer) : peer_(peer) {}

  Start& Begin() {
    starts_.push_back(Start{});
    starts_.back().began = Now();
    return starts_.back();
  }
  Start& operator[](size_t i) { return starts_[i]; }
  size_t size() const { return starts_.size(); }

  // Takes one frame if one comes within `timeoutMs`, into the start that
  // sent it.
  bool Take(int timeoutMs) {
    CapturedFrame frame;
    if (!peer_.Next(frame, timeoutMs)) return false;
    for (auto start = starts_.rbegin(); start != starts_.rend(); ++start) {
      if (frame.time >= start->began) {
        EXPECT_LE(frame.time, start->ended) << "a frame after its sender was reaped";
        start->frames.emplace_back(frame.time, FrameSequence(frame.bytes));
        return true;
      }
    }
    ADD_FAILURE() << "a frame from before the first start";
    return true;
  }
  // Every frame that is waiting now.
  void TakeWaiting() {
    while (Take(0)) {
    }
  }
  // Waits until the newest start has sent `count` frames; false when it
  // has not within the hang limit.
  bool AwaitFrames(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (starts_.back().frames.size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Take(100);
    }
    return true;
  }

 private:
  FrameCapture& peer_;
  std::vector<Start> starts_;
};

TEST(CrashConsistency, EveryKillLeavesTheLastOrThePreviousNumber) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0");
  TempDir dir;
  std::ofstream(dir / "TandixConfiguration.ini") << "[GUID]\nPrpCard0=c0\n";
  const std::string file = dir / "TandixSequenceNr0.ini";
  FrameCapture peer(bed.peer(), "pc0");
  Starts starts(peer);
  std::mt19937 random(20261212);
  ProcessOptions options;
  options.netns = bed.host();
  options.workingDirectory = dir.path();

  int killsDuringStartUp = 0, settledKills = 0, lastNumberKept = 0, previousNumberKept = 0;
  long framesSeen = 0;
  unsigned stored = 0;
  bool haveStored = false;
  std::string lastContent;  // the file after the last kill ("" before the first write)
  // Judges start `i` once its frames are in: those still on their way when
  // it was killed have had the whole of the next start to come.
  const auto judge = [&](size_t i) {
    Start& start = starts[i];
    std::sort(start.frames.begin(), start.frames.end());
    framesSeen += static_cast<long>(start.frames.size());
    // The first frame of every start follows the number stored before it.
    if (!start.frames.empty() && haveStored) {
      ASSERT_EQ(start.frames.front().second, NextFrame(stored)) << "start " << i;
    }
    const std::string& text = start.fileAfter;
    if (start.frames.empty()) {
      // Killed before its first frame: the file is as the last run left it.
      ++killsDuringStartUp;
      ASSERT_EQ(text, lastContent) << "kill " << i;
      return;
    }
    unsigned now = 0;  // a file not written yet reads as 0
    if (!text.empty() || !lastContent.empty()) {  // once written, the file never goes
      ASSERT_EQ(sscanf(text.c_str(), "[SequenceNr]\nSeqNr=%u\n", &now), 1) << "kill " << i << ": " << text;
      ASSERT_EQ(text, "[SequenceNr]\nSeqNr=" + std::to_string(now) + "\n") << "kill " << i;
    }
    const unsigned last = start.frames.back().second;
    if (now == StoredAfter(last)) {
      ++lastNumberKept;
    } else {
      ASSERT_EQ(NextFrame(now), last) << "kill " << i << ": file " << now << ", last frame " << last;
      ++previousNumberKept;
    }
    stored = now;
    haveStored = true;
    lastContent = text;
  };

  for (int kill = 0; kill < kKills; ++kill) {
    Start& start = starts.Begin();
    Process sender({testing_support::BinaryPath("beaconcast_nopause"), "1"}, options);
    if (kill % kStartUpKillEvery == 0) {
      // During start-up: a moment after the start.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % kMostDelayUs));
    } else {
      // The start's first frame, then a chosen number of further ones.
      const size_t frames = 1 + random() % (kMostFurtherFrames + 1);
      ASSERT_TRUE(starts.AwaitFrames(frames))
          << "kill " << kill << ": " << start.frames.size() << " of " << frames << " frames\n"
          << sender.Output();
      if (kill % kSettledKillEvery == 1) {
        // Frozen at a random moment, again and again, until the file holds
        // the last frame's number.
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        for (;;) {
          std::this_thread::sleep_for(std::chrono::microseconds(random() % kMostDelayUs));
          ::kill(sender.pid(), SIGSTOP);
          while (StateOf(sender.pid()) != 'T') {
            ASSERT_TRUE(sender.Running()) << sender.Output();
            std::this_thread::sleep_for(1ms);
          }
          starts.TakeWaiting();
          const std::string text = ReadFile(file);
          if (text == "[SequenceNr]\nSeqNr=" + std::to_string(StoredAfter(start.frames.back().second)) + "\n") break;
          ASSERT_LT(std::chrono::steady_clock::now(), deadline)
              << "kill " << kill << ": the file never held the last frame's number: " << text;
          ::kill(sender.pid(), SIGCONT);
        }
        ++settledKills;
      } else {
        // A random moment of the write-back that follows.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % kMostDelayUs));
      }
    }
    sender.Stop(SIGKILL);
    start.ended = Now();
    start.fileAfter = ReadFile(file);
    starts.TakeWaiting();
    if (kill > 0) {
      judge(static_cast<size_t>(kill - 1));
      if (HasFatalFailure()) return;
    }
  }
  // A kill between naming a new file and renaming it can leave that file;
  // the next start removes it, so after one more start nothing is left but
  // the two files and the sequence file's record.
  {
    Start& last = starts.Begin();
    Process sender({testing_support::BinaryPath("BeaconCast"), "1"}, options);
    ASSERT_TRUE(starts.AwaitFrames(1)) << sender.Output();
    judge(starts.size() - 2);
    if (HasFatalFailure()) return;
    // The real sender's first frame follows the number the last kill left.
    EXPECT_EQ(last.frames.front().second, NextFrame(stored));
    // Stopped in its pause, once the frame's number is stored.
    const std::string storedText = "[SequenceNr]\nSeqNr=" + std::to_string(StoredAfter(last.frames.front().second)) + "\n";
    EXPECT_TRUE(testing_support::Eventually([&] { return ReadFile(file) == storedText; })) << ReadFile(file);
    sender.Stop(SIGTERM);
  }
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"TandixConfiguration.ini", "TandixSequenceNr0.ini",
                                         ".TandixSequenceNr0.ini.inistore-record"}));
  printf("crash consistency: %d kills, %ld frames; file held the last number %d times, the one before %d times; "
         "%d kills came before the first frame, %d once the last number was stored\n",
         kKills, framesSeen, lastNumberKept, previousNumberKept, killsDuringStartUp, settledKills);
  RecordProperty("kills", kKills);
  RecordProperty("frames", static_cast<int>(framesSeen));
  RecordProperty("lastNumberKept", lastNumberKept);
  RecordProperty("previousNumberKept", previousNumberKept);
  RecordProperty("killsDuringStartUp", killsDuringStartUp);
  // Only the kills made during start-up can have come before a frame.
  EXPECT_LE(killsDuringStartUp, (kKills + kStartUpKillEvery - 1) / kStartUpKillEvery);
  EXPECT_GT(lastNumberKept, 0);
}

}  // namespace
