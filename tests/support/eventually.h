// SPDX-License-Identifier: Apache-2.0
// Waiting for something the system under test does in its own time: the
// condition is polled until it holds. The limit only catches a hang, so it is
// generous; a slow machine takes longer, never fails for it.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(60);

// True as soon as `condition()` holds; false when it still does not after
// `limit`.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
