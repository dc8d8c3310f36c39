// SPDX-License-Identifier: Apache-2.0
// Waiting for something the system under test does in its own time: the
// condition is polled until it holds. The limit only catches a hang, so it is
// generous; a slow machine takes longer, never fails for it.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// What the tests wait for at most for one thing to happen: a frame, a few
// passes of 2 s, a program's start-up, a service's state, a command in a
// container. On a quiet machine the longest of these take some 10 s; a
// machine with four times as many runnable tasks as cores, under the
// sanitizers, stretches that several times, and this still holds.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(120);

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
