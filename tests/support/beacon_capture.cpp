// SPDX-License-Identifier: Apache-2.0
// beacon_capture [--hex] [--seconds N] LABEL=INTERFACE...
// Prints one line per supervision frame received on the interfaces, for N
// seconds (default 10). Run it inside the namespace that holds them.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/frame_capture.h"

using testing_support::CapturedFrame;
using testing_support::FrameCapture;

// Opens one capture per argument in the current namespace, then polls all of them until the time
// is up and prints each frame with its label.
int main(int argc, char** argv) {
  bool hex = false;
  double seconds = 10;
  std::vector<std::string> labels;
  std::vector<std::unique_ptr<FrameCapture>> captures;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      // atof yields 0 for text that is not a number, so the deadline is already past and nothing
      // is read. A trailing "--seconds" with no value is taken as an interface argument instead.
      seconds = atof(argv[++i]);
    } else {
      const size_t eq = arg.find('=');
      // An argument without '=' serves as both label and interface.
      labels.push_back(eq == std::string::npos ? arg : arg.substr(0, eq));
      try {
        captures.push_back(std::make_unique<FrameCapture>("", eq == std::string::npos ? arg : arg.substr(eq + 1)));
      } catch (const std::exception& e) {
        fprintf(stderr, "beacon_capture: %s\n", e.what());
        return 1;
      }
    }
  }
  // Exit 2 with usage when no interface was given. Exit 1 when an interface cannot be captured on.
  if (captures.empty()) {
    fprintf(stderr, "usage: beacon_capture [--hex] [--seconds N] LABEL=INTERFACE...\n");
    return 2;
  }
  // Printed only after every socket is bound, so a caller can wait for it before producing frames
  // that must be seen.
  fprintf(stderr, "ready\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  double first = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& c : captures) fds.push_back({c->fd(), POLLIN, 0});
    // A 50 ms timeout brings the loop back to check the deadline even on quiet interfaces.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < captures.size(); ++i) {
      CapturedFrame frame;
      // Next is called with timeout 0 because poll already reported data. It can still return
      // false, for a frame this host sent itself.
      if (!(fds[i].revents & POLLIN) || !captures[i]->Next(frame, 0)) continue;
      // Times are shown relative to the first frame's receive time. 0 marks "no frame yet".
      if (first == 0) first = frame.time;
      printf("%9.3f s  %-8s %s\n", frame.time - first, labels[i].c_str(),
             testing_support::DescribeFrame(frame.bytes).c_str());
      if (hex) printf("           %s\n", testing_support::HexText(frame.bytes).c_str());
      // Flushed per frame so a reader on a pipe sees each line at once.
      fflush(stdout);
    }
  }
  return 0;
}
