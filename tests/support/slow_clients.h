// SPDX-License-Identifier: Apache-2.0
// A crowd of slow HTTP clients for the tests and benchmarks of an endpoint
// that must serve its scraper whatever others do: from 127.0.0.1, .2 and
// .3 in turn, half of them silent, half trickling a request a byte every
// 2 s (never whole), each back a second after the endpoint closes it. A
// thread of their own, inside the test bed's namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

class SlowClients {
 public:
  SlowClients(const std::string& netns, uint16_t port, size_t count = 1000);
  ~SlowClients();  // closes them all
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections made so far, and those the endpoint closed.
  size_t connected() const { return connected_; }
  size_t closed() const { return closed_; }

 private:
  void Run(const std::string& netns, uint16_t port, size_t count);
  std::atomic<bool> running_{true};
  std::atomic<size_t> connected_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace testing_support
