// SPDX-License-Identifier: Apache-2.0
#include "tests/support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "tests/support/testbed.h"

namespace testing_support {

using namespace std::chrono_literals;

// The thread starts in the initializer list. The atomics are declared before thread_, so they are
// set before Run reads them.
SlowClients::SlowClients(const std::string& netns, uint16_t port, size_t count)
    : thread_([this, netns, port, count] { Run(netns, port, count); }) {}

SlowClients::~SlowClients() {
  running_ = false;
  // Run checks running_ once per 20 ms pass, so the join waits at most about one pass plus that
  // pass's work.
  thread_.join();
}

void SlowClients::Run(const std::string& netns, uint16_t port, size_t count) {
  InNamespace inside(netns);
  struct Slow {
    int fd = -1;
    size_t sent = 0;
    std::chrono::steady_clock::time_point next;
  };
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One slot per client, with fd -1 meaning no connection. The default `next` lies in the past, so
  // every slot connects on the first pass.
  std::vector<Slow> slow(count);
  while (running_) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < slow.size(); ++i) {
      Slow& one = slow[i];
      if (one.fd < 0) {
        if (now < one.next) continue;
        one.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A failed socket call is tried again on the next pass.
        if (one.fd < 0) continue;  // out of descriptors: later
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Slot i binds to 127.0.0.(1 + i % 3), so slot 5 uses 127.0.0.3.
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i % 3));  // 127.0.0.1 to .3
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(one.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        // A non-blocking connect returns before it completes. A connection that fails later shows
        // up as a recv error below and is counted as closed.
        connect(one.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // under way
        one.sent = 0;
        // The first trickled byte waits 2 s after the connect.
        one.next = now + 2s;
        ++connected_;
        continue;
      }
      char byte;
      // One byte is peeked at without waiting. Zero means the endpoint closed, and any error other
      // than "would block" means failure. Both close the slot and reconnect it after 1 s. A byte
      // that does arrive is dropped.
      const ssize_t n = recv(one.fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(one.fd);
        one.fd = -1;
        one.next = now + 1s;
        ++closed_;
        continue;
      }
      // The odd ones trickle the request, never whole.
      if (i % 2 == 1 && now >= one.next && one.sent + 1 < request.size() &&
          send(one.fd, request.data() + one.sent, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
        ++one.sent;
        one.next = now + 2s;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  // Open connections are closed only once the loop has ended.
  for (const Slow& one : slow) {
    if (one.fd >= 0) close(one.fd);
  }
}

}  // namespace testing_support
