// SPDX-License-Identifier: Apache-2.0
// The four board tools run as processes against the stand-in library, whose
// journal shows every call in order with its arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::BinaryPath;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;

// Each test has its own temporary directory as the library's state directory. Preset writes a
// board's file there, and Journal returns the calls logged since the last read, then clears them.
// In every expectation below, board index n shows up as 0x58 + n.
class BoardToolsTest : public ::testing::Test {
 protected:
  // Presets a board's ports: super-isolate values and link statuses.
  void Preset(const char* board, const std::string& content) {
    // The file name uses the board's hex byte: index 2 is "5A".
    std::ofstream(dir_ + "/board-" + board + ".ini") << content;
  }

  // Runs a tool against the library state in the test's directory.
  ProcessResult Launch(const std::vector<std::string>& args, ProcessOptions options) {
    // Every launch points BOARDCTL_STATE_DIR at this test's directory, where the presets, the
    // journal and the recorded board state are.
    options.env["BOARDCTL_STATE_DIR"] = dir_;
    std::vector<std::string> argv = args;
    // Only the tool name is resolved to its built binary; the other arguments pass through
    // unchanged.
    argv[0] = BinaryPath(argv[0]);
    return RunProcess(argv, options);
  }

  // Runs a tool; every tool prints nothing on standard error and exits 0.
  std::string Run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& libraryPath = "") {
    ProcessOptions options;
    // LD_LIBRARY_PATH is set only when a directory is given, so by default the tool finds its
    // library the usual way.
    if (!libraryPath.empty()) options.env["LD_LIBRARY_PATH"] = libraryPath;
    options.input = input;
    const ProcessResult result = Launch(args, options);
    // These are EXPECT rather than ASSERT, so the output is still returned and the test goes on to
    // check it.
    EXPECT_EQ(result.exitStatus, 0) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
    return result.out;
  }

  // The lines of a file in the test's directory, which is then removed.
  std::vector<std::string> Take(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the file means the next read sees only calls from later runs. The loops below rely
    // on this to check each run alone.
    std::remove((dir_ + "/" + name).c_str());
    return lines;
  }
  std::vector<std::string> Journal() { return Take("journal"); }

  testing_support::TempDir temp_;
  // Bound after temp_ is made, because members are initialised in declaration order.
  const std::string& dir_ = temp_.path();
  // By the tests below, the library in this directory prefixes each journal line with "probe " and
  // returns 1000 plus the port from SetSuperIsolate.
  const std::string probe_ = std::string(BEACONCAST_BIN_DIR) + "/../probe-lib";
};

TEST_F(BoardToolsTest, UseTwinLanPrintsTheSuperIsolateValuesAndCallsInOrder) {
  // Ports 4, 6 and 7 are LAN A, LAN B and InterLink. Each preset value comes back unchanged,
  // negative and zero included.
  Preset("5A", "[Port4]\nSuperIsolate=7\n[Port6]\nSuperIsolate=-3\n[Port7]\nSuperIsolate=0\n");
  EXPECT_EQ(Run({"UseTwinLan", "2"}),
            "superIsolateValue of LAN A: 7\n"
            "superIsolateValue of LAN B: -3\n"
            "superIsolateValue of LAN InterLink: 0\n");
  // The order is: the three super-isolate settings, the mode, link speed, fiber SD, both link
  // statuses, then GPIO mode and LED set to the same value.
  EXPECT_EQ(Journal(), (std::vector<std::string>{
                           "SetSuperIsolate(0x5A,4) = 7", "SetSuperIsolate(0x5A,6) = -3", "SetSuperIsolate(0x5A,7) = 0",
                           "UseTwinLan(0x5A) = 0", "SetLinkSpeedMode(0x5A) = 0", "InvertFiberSDFromPin(0x5A) = 0",
                           "GetLinkStatus(0x5A,4) = 1", "GetLinkStatus(0x5A,6) = 1", "ConfigureGpioMode(0x5A,0) = 0",
                           "SetLedValue(0x5A,0) = 0"}));
}

TEST_F(BoardToolsTest, LedValueFollowsBothLinksForEachModeTool) {
  const struct {
    const char* linkA;
    const char* linkB;
    bool bothUp;
  } links[] = {{"1", "1", true}, {"-7", "99999", true}, {"0", "1", false}, {"1", "0", false}, {"0", "0", false}};
  const struct {
    const char* tool;
    const char* modeCall;
    int ledUp, ledDown;
  } tools[] = {{"UseTwinLan", "UseTwinLan(0x58) = 0", 0, 5}, {"UseRingLan", "UseRingLan(0x58) = 0", 1, 6}};
  for (const auto& tool : tools) {
    for (const auto& link : links) {
      Preset("58", std::string("[Port4]\nLinkStatus=") + link.linkA + "\n[Port6]\nLinkStatus=" + link.linkB + "\n");
      Run({tool.tool, "0"});
      const std::vector<std::string> calls = Journal();
      // Ten calls in the order of the first test, so index 3 is the mode call, 6 and 7 the link
      // queries, and 8 and 9 the LED value.
      ASSERT_EQ(calls.size(), 10u);
      const int led = link.bothUp ? tool.ledUp : tool.ledDown;
      EXPECT_EQ(calls[3], tool.modeCall);
      // Both ports are queried before either result is looked at.
      EXPECT_EQ(calls[6], std::string("GetLinkStatus(0x58,4) = ") + link.linkA);
      EXPECT_EQ(calls[7], std::string("GetLinkStatus(0x58,6) = ") + link.linkB);
      EXPECT_EQ(calls[8], "ConfigureGpioMode(0x58," + std::to_string(led) + ") = 0") << tool.tool << link.linkA;
      EXPECT_EQ(calls[9], "SetLedValue(0x58," + std::to_string(led) + ") = 0") << tool.tool << link.linkA;
    }
  }
}

TEST_F(BoardToolsTest, ModeToolPromptsWithoutAnArgument) {
  // With no argument the tool prompts and reads the board from standard input. Empty input gives
  // board 0 (0x58), and ports with no preset read 0.
  EXPECT_EQ(Run({"UseRingLan"}, ""),
            "Enter the boardIndex:\n"
            "superIsolateValue of LAN A: 0\n"
            "superIsolateValue of LAN B: 0\n"
            "superIsolateValue of LAN InterLink: 0\n");
  for (const std::string& call : Journal()) EXPECT_NE(call.find("(0x58"), std::string::npos) << call;
  // The answer "3" selects board 0x5B.
  Run({"UseTwinLan"}, "3\n");
  for (const std::string& call : Journal()) EXPECT_NE(call.find("(0x5B"), std::string::npos) << call;
}

TEST_F(BoardToolsTest, ModeToolsRecordTheBoardState) {
  Run({"UseRingLan", "1"});
  // Board 1 is written to board-59.ini. LedValue=1 is ring mode's value for both links up, so
  // links with no preset read as up.
  std::ifstream in(dir_ + "/board-59.ini");
  std::stringstream state;
  state << in.rdbuf();
  EXPECT_EQ(state.str(),
            "[Board]\nMode=hsr\nLinkSpeedModeSet=1\nFiberSDInverted=1\nGpioMode=1\nLedValue=1\n");
}

TEST_F(BoardToolsTest, PortLampSetsTheLinkSpeedMode) {
  // With a board, PortLamp prints nothing and makes one call; without one, it only prompts before
  // making it.
  EXPECT_EQ(Run({"PortLamp", "2"}), "");
  EXPECT_EQ(Journal(), std::vector<std::string>{"SetLinkSpeedMode(0x5A) = 0"});
  EXPECT_EQ(Run({"PortLamp"}, ""), "Enter the boardIndex:\n");
  EXPECT_EQ(Journal(), std::vector<std::string>{"SetLinkSpeedMode(0x58) = 0"});
}

TEST_F(BoardToolsTest, PinLampConfiguresAndUnlessToldOtherwiseDrivesTheLeds) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{"0", "0", "3"}, {"ConfigureGpioMode(0x58,3) = 0", "SetLedValue(0x58,3) = 0"}},
      {{"1", "1", "3"}, {"ConfigureGpioMode(0x59,3) = 0"}},
      {{"0", "-1", "3"}, {"ConfigureGpioMode(0x58,3) = 0"}},
      {{"0", "abc", "3"}, {"ConfigureGpioMode(0x58,3) = 0", "SetLedValue(0x58,3) = 0"}},
      {{"0", "0", "300"}, {"ConfigureGpioMode(0x58,300) = 0", "SetLedValue(0x58,300) = 0"}},
      {{"0", "0", "-5"}, {"ConfigureGpioMode(0x58,-5) = 0", "SetLedValue(0x58,-5) = 0"}},
      {{"168", "0", "1", "ignored"}, {"ConfigureGpioMode(0x00,1) = 0", "SetLedValue(0x00,1) = 0"}},
      {{"0", "0"}, {}},
      {{}, {}},
  };
  // PinLamp takes a board, a flag and an LED value. A flag of "0" or "abc" also sets the LEDs,
  // while "1" or "-1" only configures. The value passes as given, 300 and -5 included. Board 168
  // is 0x58 + 168 = 256, which shows as 0x00, and a fourth argument is ignored. With fewer than
  // three arguments, no call is made.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"PinLamp"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Input "5" is offered but the output stays empty, so PinLamp never prompts, even with
    // arguments missing.
    EXPECT_EQ(Run(argv, "5\n"), "");
    EXPECT_EQ(Journal(), c.calls) << testing::PrintToString(c.args);
  }
}

TEST_F(BoardToolsTest, EachToolLoadsTheLibraryPutInPlaceThroughTheLoaderPath) {
  const std::string& probe = probe_;
  EXPECT_EQ(Run({"UseTwinLan", "1"}, "", probe),
            "superIsolateValue of LAN A: 1004\n"
            "superIsolateValue of LAN B: 1006\n"
            "superIsolateValue of LAN InterLink: 1007\n");
  Run({"UseRingLan", "1"}, "", probe);
  Run({"PortLamp", "1"}, "", probe);
  Run({"PinLamp", "1", "0", "2"}, "", probe);
  const std::vector<std::string> calls = Journal();
  // The journal is not read between runs, so it holds 10 twin, 10 ring, 1 PortLamp and 2 PinLamp
  // calls.
  ASSERT_EQ(calls.size(), 10u + 10u + 1u + 2u);
  for (const std::string& call : calls) EXPECT_EQ(call.rfind("probe ", 0), 0u) << call;
  // Index 13 is the fourth call of the ring run (10 + 3): its mode call on board 1.
  EXPECT_EQ(calls[13], "probe UseRingLan(0x59) = 0");
}

// A script or a service reads the tools' output from a file or a pipe: each
// line must be there before the next library call, which may be the one that
// hangs or crashes.
TEST_F(BoardToolsTest, EachLineReachesAFileBeforeTheNextLibraryCall) {
  // These are the probe library's values for ports 4, 6 and 7.
  const std::string prompt = "Enter the boardIndex:\n";
  const std::string lanA = "superIsolateValue of LAN A: 1004\n";
  const std::string lanB = "superIsolateValue of LAN B: 1006\n";
  const std::string interLink = "superIsolateValue of LAN InterLink: 1007\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    // Per library call, in order: the call and how many lines precede it.
    std::vector<std::pair<const char*, size_t>> calls;
  } cases[] = {
      {{"UseTwinLan", "1"},
       {lanA, lanB, interLink},
       {{"SetSuperIsolate", 0}, {"SetSuperIsolate", 1}, {"SetSuperIsolate", 2}, {"UseTwinLan", 3},
        {"SetLinkSpeedMode", 3}, {"InvertFiberSDFromPin", 3}, {"GetLinkStatus", 3}, {"GetLinkStatus", 3},
        {"ConfigureGpioMode", 3}, {"SetLedValue", 3}}},
      {{"UseRingLan"},
       {prompt, lanA, lanB, interLink},
       {{"SetSuperIsolate", 1}, {"SetSuperIsolate", 2}, {"SetSuperIsolate", 3}, {"UseRingLan", 4},
        {"SetLinkSpeedMode", 4}, {"InvertFiberSDFromPin", 4}, {"GetLinkStatus", 4}, {"GetLinkStatus", 4},
        {"ConfigureGpioMode", 4}, {"SetLedValue", 4}}},
      {{"PortLamp"}, {prompt}, {{"SetLinkSpeedMode", 1}}},
      {{"PinLamp", "1", "0", "2"}, {}, {{"ConfigureGpioMode", 0}, {"SetLedValue", 0}}},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.env["LD_LIBRARY_PATH"] = probe_;
    // Standard output ends up in this file, which is compared below with every line the tool
    // printed.
    options.outputFile = dir_ + "/stdout";
    const ProcessResult result = Launch(c.args, options);
    EXPECT_EQ(result.exitStatus, 0) << c.args[0];
    std::vector<std::string> expected;
    // Each expected "output" entry is the call name and the number of bytes printed before it. For
    // example, the second SetSuperIsolate of UseTwinLan expects 33, the length of lanA.
    for (const auto& [call, linesBefore] : c.calls) {
      size_t size = 0;
      for (size_t i = 0; i < linesBefore; ++i) size += c.lines[i].size();
      expected.push_back(std::string(call) + " " + std::to_string(size));
    }
    EXPECT_EQ(Take("output"), expected) << c.args[0];
    std::ifstream in(dir_ + "/stdout");
    std::stringstream written;
    written << in.rdbuf();
    std::string all;
    for (const std::string& line : c.lines) all += line;
    EXPECT_EQ(written.str(), all) << c.args[0];
    // The journal is cleared so the next case starts empty.
    Journal();
  }
}

// The same through a pipe, with a library that ends the process in the mode
// operation: the three values are what an operator needs to see then.
TEST_F(BoardToolsTest, TheValuesAreInThePipeWhenTheLibraryEndsTheProcess) {
  for (const char* tool : {"UseTwinLan", "UseRingLan"}) {
    ProcessOptions options;
    options.env["LD_LIBRARY_PATH"] = probe_;
    // This names the operation in which the probe library ends the process, with status 3.
    options.env["BOARDCTL_PROBE_END_IN"] = tool;
    const ProcessResult result = Launch({tool, "1"}, options);
    EXPECT_EQ(result.exitStatus, 3) << tool;  // the library's own end
    EXPECT_EQ(result.out,
              "superIsolateValue of LAN A: 1004\n"
              "superIsolateValue of LAN B: 1006\n"
              "superIsolateValue of LAN InterLink: 1007\n")
        << tool;
    // The mode call is the last one journaled, so nothing after it ran.
    EXPECT_EQ(Journal().back(), std::string("probe ") + tool + "(0x59) = 0");
  }
}

// A reader that went away (a closed pipe, a log stream gone) ends no tool:
// what it would have printed is lost, every call is still made.
TEST_F(BoardToolsTest, WithoutAReaderOnStandardOutputEveryCallIsMadeAndTheExitIsZero) {
  const struct {
    std::vector<std::string> args;
    size_t calls;
    const char* last;
  } cases[] = {{{"UseTwinLan", "1"}, 10, "SetLedValue(0x59,0) = 0"},
               {{"UseRingLan"}, 10, "SetLedValue(0x58,1) = 0"},
               {{"PortLamp"}, 1, "SetLinkSpeedMode(0x58) = 0"},
               {{"PinLamp", "1", "0", "2"}, 2, "SetLedValue(0x59,2) = 0"}};
  for (const auto& c : cases) {
    ProcessOptions options;
    // Nothing reads the tool's standard output. A signal of 0 shows the tool was not killed for
    // writing to it.
    options.outputUnread = true;
    const ProcessResult result = Launch(c.args, options);
    EXPECT_EQ(result.signal, 0) << c.args[0];
    EXPECT_EQ(result.exitStatus, 0) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    const std::vector<std::string> calls = Journal();
    EXPECT_EQ(calls.size(), c.calls) << c.args[0];
    // UseTwinLan on board 1 ends with LED 0 and UseRingLan on board 0 with LED 1: each mode's
    // value for both links up.
    EXPECT_EQ(calls.empty() ? "" : calls.back(), c.last);
  }
}

// A request for help or for the version, as the one argument, is answered
// and nothing else: no library call, no board state, whatever board the
// argument would have named. With anything beside it the argument is a
// board index as always ("--help" reads as board 0).
TEST_F(BoardToolsTest, HelpAndVersionAloneTouchNoBoard) {
  // The version line is the tool name, a space and the version.
  const std::string version = std::string(" ") + BEACONCAST_VERSION + "\n";
  for (const char* tool : {"UseTwinLan", "UseRingLan", "PortLamp", "PinLamp"}) {
    const struct {
      const char* argument;
      std::string start;  // what the output begins with
    } requests[] = {{"--help", std::string("Usage: ") + tool + " "}, {"--version", tool + version}};
    for (const auto& request : requests) {
      // Input "1" is offered so that a prompt, if one happened, would have a board to read. The
      // check for the prompt text catches it.
      const std::string out = Run({tool, request.argument}, "1\n");
      EXPECT_EQ(out.rfind(request.start, 0), 0u) << tool << " " << request.argument << ": " << out;
      if (std::string(request.argument) == "--help") {
        EXPECT_NE(out.find("--version"), std::string::npos) << tool;
        EXPECT_EQ(out.find("Enter the boardIndex"), std::string::npos) << tool;
      }
      // No calls are journaled, and no state file is written for board 0 or board 1.
      EXPECT_EQ(Journal(), std::vector<std::string>{}) << tool << " " << request.argument;
      for (const char* board : {"58", "59"}) {
        EXPECT_FALSE(std::ifstream(dir_ + "/board-" + board + ".ini").good()) << tool << " " << request.argument;
      }
    }
  }
  const struct {
    std::vector<std::string> args;
    std::string firstCall;
  } others[] = {{{"UseTwinLan", "--help", "1"}, "SetSuperIsolate(0x58,4) = 0"},
                {{"PortLamp", "-h"}, "SetLinkSpeedMode(0x58) = 0"},
                {{"PinLamp", "--version", "0", "3"}, "ConfigureGpioMode(0x58,3) = 0"}};
  for (const auto& other : others) {
    Run(other.args);
    const std::vector<std::string> calls = Journal();
    EXPECT_EQ(calls.empty() ? "" : calls.front(), other.firstCall) << testing::PrintToString(other.args);
  }
}

}  // namespace
