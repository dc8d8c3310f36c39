// SPDX-License-Identifier: Apache-2.0
// This machine's own systemd booted as PID 1 in a copy-on-write container
// (tests/support/container.sh) inside a test-bed network namespace, for the
// tests that need a real service manager. Powered off and removed with the
// object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

class Container {
 public:
  // Why no container can be booted here, or nothing.
  static std::optional<std::string> Unavailable();

  // Boots a container in the named network namespace; further options go to
  // systemd-nspawn (e.g. "--bind-ro=/some/tree"). Throws when it cannot boot.
  explicit Container(const std::string& netns, const std::vector<std::string>& nspawnOptions = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Runs a shell command inside, as root; its output and exit status.
  ProcessResult Exec(const std::string& command, std::chrono::milliseconds limit = kHangLimit);
  // Exec's standard output, trailing line breaks removed; throws when the
  // command fails.
  std::string Output(const std::string& command);

 private:
  std::string name_;
};

}  // namespace testing_support
