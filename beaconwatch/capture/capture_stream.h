// SPDX-License-Identifier: Apache-2.0
// The bytes of a capture file, gzip-compressed or not: the first two bytes
// tell (the gzip magic, 1f 8b), never the name. Reads as far as the bytes
// have come, so that a capture still being written into a pipe is read as
// it grows.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace beaconwatch {

class CaptureStream {
 public:
  // Takes `fd` (closed with the stream). Null when the first bytes cannot
  // be read, with the reason in `error`; `empty` when there are none.
  static std::unique_ptr<CaptureStream> Open(int fd, bool& empty, std::string& error);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // The bytes, decompressed, as a stdio stream (owned by this one).
  FILE* file() const { return file_; }
  // The stdio stream has been closed by whoever it was handed to.
  void Release() { file_ = nullptr; }
  bool compressed() const { return compressed_; }
  // Why the bytes ended before their end: a read error, damaged or cut
  // compressed data; empty when they ended well.
  const std::string& fault() const { return fault_; }

 private:
  struct State;
  CaptureStream() = default;
  static ssize_t Read(void* cookie, char* into, size_t size);
  ssize_t ReadRaw(unsigned char* into, size_t size);
  ssize_t Inflate(char* into, size_t size);

  int fd_ = -1;
  FILE* file_ = nullptr;
  bool compressed_ = false;
  std::string fault_;
  unsigned char peek_[2] = {0, 0};
  size_t peeked_ = 0, peekAt_ = 0;
  std::unique_ptr<State> state_;  // the inflater of compressed bytes
};

}  // namespace beaconwatch
