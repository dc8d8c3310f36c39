// Capturing supervision frames (EtherType 88FB) on one interface, possibly
// inside a network namespace, with the kernel's receive time of each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct CapturedFrame {
  double time = 0;  // seconds, kernel receive time (CLOCK_REALTIME)
  std::vector<uint8_t> bytes;
};

class FrameCapture {
 public:
  // Opens on `interface`, inside the named namespace (empty: this one).
  FrameCapture(const std::string& netns, const std::string& interface);
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  int fd() const { return fd_; }
  // The frames received until `count` have come or `limit` has passed.
  std::vector<CapturedFrame> Collect(size_t count, std::chrono::milliseconds limit);
  // One frame if one is waiting within `timeoutMs`.
  bool Next(CapturedFrame& frame, int timeoutMs);

 private:
  int fd_ = -1;
};

// A line for a person: variant, sequence number, source MAC.
std::string DescribeFrame(const std::vector<uint8_t>& bytes);
std::string MacText(const uint8_t* mac);
std::string HexText(const std::vector<uint8_t>& bytes);
// The sequence number carried by a frame (bytes 16 and 17).
unsigned FrameSequence(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
