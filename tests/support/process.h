// SPDX-License-Identifier: Apache-2.0
// Child processes for the tests: run one to its end, or start one and stop
// it later, with its standard output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace testing_support {

struct ProcessOptions {
  std::string workingDirectory;           // empty: the test's own
  std::map<std::string, std::string> env;  // added to the environment
  std::string input;                       // written to standard input, then closed
  std::string netns;                       // run inside this network namespace
  bool discardOutput = false;              // standard output to /dev/null, for long runs nobody reads
  std::string outputFile;                  // standard output to this file (created or emptied), not collected
  bool outputUnread = false;               // standard output a pipe whose reader has gone before the start
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
};

// Runs argv to its end, at most `limit` long (then it is killed): a limit
// that only catches a hang.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                         std::chrono::milliseconds limit = kHangLimit);

class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Standard output so far (collected while waiting).
  const std::string& Output();
  // Waits until the output holds `text`, up to `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Sends `signal` and waits for the end.
  ProcessResult Stop(int signal);
  // Waits for the end, up to `limit`; kills it after that.
  ProcessResult Wait(std::chrono::milliseconds limit);

 private:
  bool Drain(int timeoutMs);
  void DrainToEnd();
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  ProcessResult result_;
  bool ended_ = false;
};

std::string BinaryPath(const std::string& name);

}  // namespace testing_support
