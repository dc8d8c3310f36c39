// SPDX-License-Identifier: Apache-2.0
// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "tests/support/testbed.h"

namespace testing_support {

class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string name = parent + "/beaconcast-test.XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
    path_ = name;
  }
  ~TempDir() { Shell("chattr -R -i " + path_ + " 2>/dev/null; rm -rf " + path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testing_support
