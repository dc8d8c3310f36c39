// SPDX-License-Identifier: Apache-2.0
// Bad input at start-up, as one table: configuration and sequence files that
// no operator meant to write, and card counts that cannot be served. No
// crash, no hang, no runaway memory, and each value what the store's rules
// give.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

#include "platform/text/text_codec.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TempDir;
using testing_support::TestBed;

std::string RandomBytes(size_t size) {
  std::mt19937 random(62439);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  if (bytes[0] == '\xFF') bytes[0] = 'x';  // keep it a UTF-8 file
  return bytes;
}

std::string MillionSections() {
  std::string text;
  text.reserve(12 << 20);
  for (int i = 0; i < 1000000; ++i) text += "[S" + std::to_string(i) + "]\n";
  return text + "[Mode]\nPrpCard0=hsr\n";
}

struct Case {
  const char* name;
  std::optional<std::string> config;
  std::optional<std::string> sequence;
  std::vector<std::string> args;
  std::string expected;  // a piece of the trace, or the stop line
  std::string said = "";  // what standard error says of the sequence file, after its path
};

// Far above what the store needs for any of these files (tens of MiB), far
// below what would threaten the machine; the sanitizers' shadow memory and
// quarantine need more.
#ifdef BEACONCAST_SANITIZED
constexpr long kPeakLimitKiB = 1024 * 1024;
#else
constexpr long kPeakLimitKiB = 256 * 1024;
#endif

long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(BadInput, StartUpSurvivesAndReadsWhatTheRulesSay) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0");
  const std::string utf16 = "\xFF\xFE"s + platform::WideToUtf16Le(L"[Mode]\r\nPrpCard0=hsr\r\n") + "\x01";
  const std::string trace = "SequenceNr[index]:0\niniGUID[index]:";
  const std::vector<Case> cases = {
      {"NUL bytes", "[GUID]\nPrpCard0=c\0x\n\0\0\n[Mode]\nPrpCard0=hsr\0junk\n"s, {}, {"1"},
       trace + "c\niniMode[index]:hsr\n"},
      {"invalid UTF-8", "[GUID]\nPrpCard0=\xC3\x28\xFF\n[Mode]\nPrpCard0=hsr\n", {}, {"1"},
       trace + "\xC3\x28\xFF\niniMode[index]:hsr\n"},
      {"UTF-16LE of odd length", utf16, {}, {"1"}, trace + "Null\niniMode[index]:hsr\n"},
      {"10 MiB of random bytes", RandomBytes(10 << 20), RandomBytes(1 << 20), {"1"},
       trace + "Null\niniMode[index]:prp\n", "holds no [SequenceNr] section; card 0 starts from 0"},
      {"a million sections", MillionSections(), {}, {"1"}, trace + "Null\niniMode[index]:hsr\n"},
      {"a 1 MiB line", "[GUID]\nPrpCard0=" + std::string(1 << 20, 'g') + "\n", {}, {"1"},
       trace + std::string(259, 'g') + "\niniMode[index]:prp\n"},
      {"sequence abc", {}, "[SequenceNr]\nSeqNr=abc\n", {"1"}, "SequenceNr[index]:0\n",
       "SeqNr holds no number: \"abc\"; card 0 starts from 0"},
      {"sequence 99999999999", {}, "[SequenceNr]\nSeqNr=99999999999\n", {"1"}, "SequenceNr[index]:2147483647\n",
       "SeqNr \"99999999999\" lies beyond the 32-bit range and reads as 2147483647; card 0 starts from 2147483647"},
      {"sequence -0", {}, "[SequenceNr]\nSeqNr=-0\n", {"1"}, "SequenceNr[index]:0\n"},
      {"sequence with NUL", {}, "[SequenceNr]\nSeqNr=4\0" "2\n"s, {"1"}, "SequenceNr[index]:4\n"},
      {"count 2147483647", {}, {}, {"2147483647"}, "BeaconCast: not enough memory for a card table of 2147483647 cards\n"},
      {"count -1", {}, {}, {"-1"}, "BeaconCast: the card count cannot be negative: -1\n"},
      {"no count", {}, {}, {}, "BeaconCast: no card count given; usage: BeaconCast <card count>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config) std::ofstream(dir / "TandixConfiguration.ini", std::ios::binary) << *c.config;
    if (c.sequence) std::ofstream(dir / "TandixSequenceNr0.ini", std::ios::binary) << *c.sequence;
    ProcessOptions options;
    options.netns = bed.host();
    options.workingDirectory = dir.path();
    std::vector<std::string> argv = {testing_support::BinaryPath("BeaconCast")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process sender(argv, options);
    const bool stops = c.expected.rfind("BeaconCast:", 0) == 0;
    if (stops) {
      const auto result = sender.Wait(testing_support::kHangLimit);
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.out, c.expected);
      continue;
    }
    // The card's block ends with its empty line; then the cycle runs.
    ASSERT_TRUE(sender.WaitForOutput("\n\n", testing_support::kHangLimit)) << sender.Output().substr(0, 2000);
    EXPECT_TRUE(sender.Running());
    const long peak = PeakKiB(sender.pid());
    EXPECT_LT(peak, kPeakLimitKiB);
    printf("bad input %-26s start-up peak %ld KiB\n", c.name, peak);
    const auto result = sender.Stop(SIGTERM);
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out.substr(0, 2000);
    // Standard error holds the line about a sequence file that gives no
    // number, where the case has one, then at most the one line that names
    // card 0 as bound by fallback: none of these inputs names a device of
    // the test bed.
    const std::string said = c.said.empty() ? "" : "BeaconCast: " + (dir / "TandixSequenceNr0.ini") + ": " + c.said + "\n";
    EXPECT_EQ(result.err.substr(0, said.size()), said);
    const std::string err = result.err.substr(said.size());
    EXPECT_TRUE(err.empty() || (err.rfind("BeaconCast: card 0: ", 0) == 0 && err.find('\n') == err.size() - 1 &&
                                err.find("; sending on ") != std::string::npos))
        << err;
  }
}

}  // namespace
