// SPDX-License-Identifier: Apache-2.0
// A second sender of the sequence file a running one keeps, on the test
// bed: however it reaches the file (another directory through a hard or a
// symbolic link, a symbolic link to the directory, a bind mount, another
// network namespace) and whatever became of the files beside it, it stops
// at start-up with one line and exit status 3, before any frame, and the
// card's wire never carries one number twice.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using testing_support::BinaryPath;
using testing_support::Eventually;
using testing_support::FrameCapture;
using testing_support::FrameSequence;
using testing_support::kHangLimit;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::Shell;
using testing_support::TempDir;
using testing_support::TestBed;

constexpr char kFile[] = "TandixSequenceNr0.ini";
constexpr char kConfiguration[] = "[GUID]\nPrpCard0=c0\n";

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seconds on CLOCK_REALTIME, the clock of the frames' receive times.
double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The path with every link resolved, as the sender's working directory reads.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : path;
  free(real);
  return resolved;
}

// Where a case runs: the first sender's directory "a", and "b" and "c"
// beside it, each with the configuration.
struct Place {
  TempDir root;
  const std::string a = root / "a", b = root / "b", c = root / "c";
  const std::string file = a + "/" + kFile;

  // `command` with {a}, {b}, {root}, {file} (the first's sequence file),
  // {record} and {lock} (its record, an earlier version's lock file) put in.
  std::string Expand(std::string command) const {
    const std::pair<const char*, std::string> names[] = {
        {"{a}", a},       {"{b}", b}, {"{root}", root.path()}, {"{file}", file}, {"{record}", Beside(".inistore-record")},
        {"{lock}", Beside(".inistore-lock")}};
    for (const auto& [name, value] : names) {
      for (size_t at; (at = command.find(name)) != std::string::npos;) command.replace(at, strlen(name), value);
    }
    return command;
  }
  std::string Beside(const char* marker) const { return a + "/." + kFile + marker; }
};

// How the second sender reaches the file.
enum class Way { kSameDirectory, kDirectoryB, kLinkToDirectory, kBindMount, kOtherNetworkNamespace };

class SecondSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0");
    other = std::make_unique<TestBed>();
    other->AddCard("c0");
  }
  std::unique_ptr<TestBed> bed;
  std::unique_ptr<TestBed> other;  // a second test bed: other network namespaces
};

TEST_F(SecondSenderTest, IsRefusedHoweverItReachesTheFileAndTheWireNeverRepeatsANumber) {
  const struct Case {
    const char* name;
    const char* change;  // what an operator does once the first has stored its first number ("": nothing)
    Way way;
    const char* afterNextWrite = "";  // then, once the first has stored another number
  } cases[] = {
      {"the record removed", "rm {record}", Way::kSameDirectory},
      {"the record replaced by a directory", "rm {record} && mkdir {record}", Way::kSameDirectory},
      {"the record replaced by a FIFO", "rm {record} && mkfifo {record}", Way::kSameDirectory},
      {"an earlier version's lock file removed", "rm {lock}", Way::kSameDirectory},
      {"an earlier version's lock file replaced by a directory", "rm {lock} && mkdir {lock}", Way::kSameDirectory},
      {"an earlier version's lock file replaced by a FIFO", "rm {lock} && mkfifo {lock}", Way::kSameDirectory},
      {"the sequence file removed", "rm {file}", Way::kSameDirectory},
      {"the sequence file replaced by sed -i", "sed -i '1i ; edited' {file}", Way::kSameDirectory},
      {"a hard link from another directory", "ln {file} {b}", Way::kDirectoryB},
      {"a hard link from another directory to the file sed -i put in place, once the first wrote it",
       "sed -i '1i ; edited' {file}", Way::kDirectoryB, "ln {file} {b}"},
      {"a symbolic link from another directory", "ln -s {file} {b}", Way::kDirectoryB},
      {"the file moved to another directory and a link left in its place, once the first wrote through it",
       "cp {file} {root}/c/ && ln -sf {root}/c/TandixSequenceNr0.ini {file}", Way::kSameDirectory, "true"},
      {"a symbolic link to its directory", "ln -s {a} {root}/link", Way::kLinkToDirectory},
      {"a bind mount of its directory, in a mount namespace of the second's own", "", Way::kBindMount},
      {"another network namespace", "", Way::kOtherNetworkNamespace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    for (const std::string& directory : {p.a, p.b, p.c}) {
      ASSERT_EQ(Shell("mkdir " + directory), 0);
      std::ofstream(directory + "/TandixConfiguration.ini") << kConfiguration;
    }
    std::ofstream(p.file) << "[SequenceNr]\nSeqNr=41\n";
    std::ofstream(p.Beside(".inistore-lock"));  // as an earlier version left it
    FrameCapture wire(bed->peer(), "pc0"), otherWire(other->peer(), "pc0");
    ProcessOptions inA;
    inA.netns = bed->host();
    inA.workingDirectory = p.a;
    inA.discardOutput = true;
    Process first({BinaryPath("BeaconCast"), "1"}, inA);
    std::vector<unsigned> numbers;
    double lastTime = 0;  // when the last frame came; 0 when none came
    const auto nextFrame = [&] {
      lastTime = 0;
      const auto frames = wire.Collect(1, kHangLimit);
      EXPECT_EQ(frames.size(), 1u);
      if (frames.empty()) return;
      numbers.push_back(FrameSequence(frames[0].bytes));
      lastTime = frames[0].time;
    };
    // The first sender's next frame, and its number in the file.
    const auto nextWrite = [&] {
      nextFrame();
      if (lastTime == 0) return;
      const std::string stored = "SeqNr=" + std::to_string(numbers.back()) + "\n";
      EXPECT_TRUE(Eventually([&] { return Read(p.file).find(stored) != std::string::npos; })) << stored << Read(p.file);
    };
    nextWrite();
    ASSERT_EQ(numbers, std::vector<unsigned>{42});
    const auto operate = [&](const char* command) {
      if (*command != '\0') {
        ASSERT_EQ(Shell(p.Expand(command)), 0) << p.Expand(command);
      }
    };
    operate(c.change);
    if (*c.afterNextWrite != '\0') {
      nextWrite();
      operate(c.afterNextWrite);
    }
    if (HasFatalFailure()) return;

    // The second: BeaconCast 1 where the case says, in the test bed's host
    // namespace unless it says otherwise.
    ProcessOptions options;
    options.netns = c.way == Way::kOtherNetworkNamespace ? other->host() : bed->host();
    options.workingDirectory = c.way == Way::kDirectoryB ? p.b : c.way == Way::kLinkToDirectory ? p.root / "link" : p.a;
    std::vector<std::string> argv = {BinaryPath("BeaconCast"), "1"};
    std::string directory = RealPath(options.workingDirectory);  // as the sender names its file
    if (c.way == Way::kBindMount) {
      directory = p.c;
      argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              "mount --make-rprivate / && mount --bind " + p.a + " " + p.c + " && cd " + p.c + " && exec ip netns exec " +
                  bed->host() + " " + argv[0] + " 1"};
      options = ProcessOptions();
    }
    const auto refused = testing_support::RunProcess(argv, options);
    EXPECT_EQ(refused.exitStatus, 3) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "BeaconCast: another BeaconCast keeps " + directory + "/" + kFile + "; this one stops (exit status 3)\n");

    // Every frame on the card up to one sent after the second ended: each
    // follows the one before, and the first sends on. The other namespace's
    // card carried nothing.
    const double ended = Now();
    do {
      nextFrame();
    } while (lastTime != 0 && lastTime <= ended);
    EXPECT_TRUE(first.Running());
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "frame " << i;
    testing_support::CapturedFrame stray;
    EXPECT_FALSE(otherWire.Next(stray, 0)) << testing_support::DescribeFrame(stray.bytes);
    first.Stop(SIGTERM);
  }
}

// A sender in `directory`, in the test bed's host namespace.
ProcessOptions InDirectory(const TestBed& bed, const std::string& directory, bool discardOutput) {
  ProcessOptions options;
  options.netns = bed.host();
  options.workingDirectory = directory;
  options.discardOutput = discardOutput;
  return options;
}

// The number the card's next frame carries; 0 when none came.
unsigned NextNumber(FrameCapture& wire) {
  const auto frames = wire.Collect(1, kHangLimit);
  return frames.empty() ? 0 : FrameSequence(frames[0].bytes);
}

// Two senders whose sequence files are links into one data directory, each
// to a file of its own there: neither keeps the other's file, so the second
// runs beside the first, on its own card, from its own number.
TEST_F(SecondSenderTest, SendersOfTwoFilesInOneDirectoryBothRun) {
  bed->AddCard("c1");
  Place p;
  for (const std::string& directory : {p.a, p.b, p.c}) ASSERT_EQ(Shell("mkdir " + directory), 0);
  std::ofstream(p.a + "/TandixConfiguration.ini") << kConfiguration;
  std::ofstream(p.b + "/TandixConfiguration.ini") << "[GUID]\nPrpCard0=c1\n";
  std::ofstream(p.c + "/a0.ini") << "[SequenceNr]\nSeqNr=41\n";
  std::ofstream(p.c + "/b0.ini") << "[SequenceNr]\nSeqNr=7\n";
  ASSERT_EQ(Shell(p.Expand("ln -s {root}/c/a0.ini {file} && ln -s {root}/c/b0.ini {b}/" + std::string(kFile))), 0);
  FrameCapture wire(bed->peer(), "pc0"), otherCard(bed->peer(), "pc1");
  Process first({BinaryPath("BeaconCast"), "1"}, InDirectory(*bed, p.a, true));
  ASSERT_EQ(NextNumber(wire), 42u);

  Process second({BinaryPath("BeaconCast"), "1"}, InDirectory(*bed, p.b, false));
  testing_support::CapturedFrame frame;
  bool sent = false;
  EXPECT_TRUE(Eventually([&] { return !second.Running() || (sent = otherCard.Next(frame, 0)); }));
  EXPECT_TRUE(second.Running());
  const auto ran = second.Stop(SIGTERM);
  EXPECT_TRUE(sent) << ran.err;
  if (sent) {
    EXPECT_EQ(FrameSequence(frame.bytes), 8u);
  }
  EXPECT_EQ(ran.err.find("another BeaconCast keeps"), std::string::npos) << ran.err;
  EXPECT_TRUE(first.Running());
  first.Stop(SIGTERM);
}

}  // namespace
