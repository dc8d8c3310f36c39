// SPDX-License-Identifier: Apache-2.0
#include "tests/support/container.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace testing_support {
namespace {

std::atomic<int> counter{0};

// Above container.sh's own: 600 s for a boot (BEACONCAST_CONTAINER_BOOT_LIMIT),
// 180 s for a power-off before it kills.
constexpr std::chrono::milliseconds kBootLimit = std::chrono::minutes(11);
constexpr std::chrono::milliseconds kStopLimit = std::chrono::minutes(4);

}  // namespace

std::optional<std::string> Container::Unavailable() {
  const ProcessResult check = RunProcess({BEACONCAST_CONTAINER_SCRIPT, "check"});
  if (check.exitStatus == 0) return std::nullopt;
  return check.out.empty() ? "container.sh check failed: " + check.err : check.out;
}

Container::Container(const std::string& netns, const std::vector<std::string>& nspawnOptions)
    : name_("bctest-" + std::to_string(getpid()) + "-" + std::to_string(counter++)) {
  std::vector<std::string> start = {BEACONCAST_CONTAINER_SCRIPT, "start", name_, netns};
  start.insert(start.end(), nspawnOptions.begin(), nspawnOptions.end());
  // Owned by this process: a later start stops it if this process is killed
  // before it could.
  ProcessOptions owned;
  owned.env["BEACONCAST_CONTAINER_OWNER"] = std::to_string(getpid());
  // container.sh gives the boot its own limit and then powers the container
  // off; these limits lie above that and only catch a hang of the script.
  const ProcessResult booted = RunProcess(start, owned, kBootLimit + kStopLimit);
  if (booted.exitStatus != 0) {
    RunProcess({BEACONCAST_CONTAINER_SCRIPT, "stop", name_}, {}, kStopLimit);
    throw std::runtime_error("the container did not boot: " + booted.err);
  }
}

Container::~Container() { RunProcess({BEACONCAST_CONTAINER_SCRIPT, "stop", name_}, {}, kStopLimit); }

ProcessResult Container::Exec(const std::string& command, std::chrono::milliseconds limit) {
  return RunProcess({BEACONCAST_CONTAINER_SCRIPT, "exec", name_, "sh", "-c", command}, {}, limit);
}

std::string Container::Output(const std::string& command) {
  ProcessResult result = Exec(command);
  if (result.exitStatus != 0) throw std::runtime_error("failed in the container: " + command + ": " + result.err);
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

}  // namespace testing_support
