// SPDX-License-Identifier: Apache-2.0
// Capturing supervision frames (EtherType 88FB) on one interface, possibly
// inside a network namespace, with the kernel's receive time of each.
#pragma once

#include <chrono>
#include <initializer_list>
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
// The PRP frame a card with this MAC sends with the sequence bytes high,
// low, written out field by field: 01 15 4E 00 01 00, M, 88 FB, 00 01,
// high low, 14 06, M, 1E 06, M, 00 00, and 24 zero bytes.
template <typename MacBytes>
std::vector<uint8_t> ExpectedPrpFrame(const MacBytes& mac, uint8_t high, uint8_t low) {
  std::vector<uint8_t> frame(60, 0x00);  // the zero bytes at the end stay
  const auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) frame[at++] = b;
  };
  const auto putMac = [&](size_t at) {
    for (size_t i = 0; i < 6; ++i) frame[at + i] = mac[i];
  };
  put(0, {0x01, 0x15, 0x4E, 0x00, 0x01, 0x00});
  putMac(6);
  put(12, {0x88, 0xFB, 0x00, 0x01, high, low, 0x14, 0x06});
  putMac(20);
  put(26, {0x1E, 0x06});
  putMac(28);
  return frame;
}

// The sequence number carried by a frame (bytes 16 and 17).
unsigned FrameSequence(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
