// SPDX-License-Identifier: Apache-2.0
// The sender's Linux platform with a chosen working directory, so that the
// harness seeds and reads the sequence files through the sender's own code
// (paths, store, start-up tidy) in a directory of its choice.
#pragma once

#include <string>

#include "platform/linux/linux_platform.h"

namespace powercut {

class DirectoryPlatform : public platform::LinuxPlatform {
 public:
  explicit DirectoryPlatform(const std::string& directory) : directory_(directory.begin(), directory.end()) {}
  std::wstring CurrentDirectory() override { return directory_; }

 private:
  std::wstring directory_;
};

}  // namespace powercut
