// SPDX-License-Identifier: Apache-2.0
// Reading figures out of a Prometheus text exposition, for the tests and
// benchmarks of BeaconWatch's metrics.
#pragma once

#include <string>

namespace testing_support {

// The sum of the values of the lines that begin with `prefix`.
inline double ExpositionSum(const std::string& text, const std::string& prefix) {
  double sum = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    sum += std::stod(text.substr(text.find(' ', at) + 1));
  }
  return sum;
}

// The value of one series, or -1 when it is not there.
inline double ExpositionValue(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + head.size()));
  }
  return -1;
}

}  // namespace testing_support
