// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/capture/capture_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace beaconwatch {
namespace {

constexpr unsigned char kGzipMagic[2] = {0x1F, 0x8B};
// Compressed bytes taken from the descriptor on each refill.
constexpr size_t kInput = 64 * 1024;
// Both the stdio buffer size and the most that one Inflate call produces, which keeps avail_out
// within zlib's uInt.
constexpr size_t kBuffer = 1 << 20;

}  // namespace

struct CaptureStream::State {
  z_stream z{};
  std::vector<unsigned char> input = std::vector<unsigned char>(kInput);
  bool inMember = true;  // inside a gzip member; between members at its end
  bool ended = false;
  ~State() { inflateEnd(&z); }
};

// fd_ is set first, so every null return below still closes the descriptor through the destructor.
// Up to two bytes are peeked, retrying interrupted and short reads. Only two bytes equal to the
// gzip magic start an inflater, with 16 + MAX_WBITS telling zlib to expect a gzip header. A
// one-byte input is neither empty nor compressed.
std::unique_ptr<CaptureStream> CaptureStream::Open(int fd, bool& empty, std::string& error) {
  std::unique_ptr<CaptureStream> stream(new CaptureStream);
  stream->fd_ = fd;
  empty = false;
  // The first two bytes, however they come.
  while (stream->peeked_ < 2) {
    const ssize_t got = read(fd, stream->peek_ + stream->peeked_, 2 - stream->peeked_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = strerror(errno);
      return nullptr;
    }
    if (got == 0) break;
    stream->peeked_ += static_cast<size_t>(got);
  }
  empty = stream->peeked_ == 0;
  if (stream->peeked_ == 2 && std::memcmp(stream->peek_, kGzipMagic, 2) == 0) {
    stream->compressed_ = true;
    stream->state_ = std::make_unique<State>();
    if (inflateInit2(&stream->state_->z, 16 + MAX_WBITS) != Z_OK) {
      error = "cannot start decompressing";
      return nullptr;
    }
  }
  const cookie_io_functions_t io = {Read, nullptr, nullptr, nullptr};
  stream->file_ = fopencookie(stream.get(), "r", io);
  if (stream->file_ == nullptr) {
    error = strerror(errno);
    return nullptr;
  }
  // stdio allows setvbuf only before the first operation on the stream, and it then asks Read for
  // up to a full buffer.
  setvbuf(stream->file_, nullptr, _IOFBF, kBuffer);
  return stream;
}

CaptureStream::~CaptureStream() {
  if (file_ != nullptr) fclose(file_);
  if (fd_ >= 0) close(fd_);
}

// Peeked bytes are served first and are never mixed with a read in the same call. After them, read
// is retried on EINTR, and a failure is kept in fault_ and returned as -1. Zero means the end.
ssize_t CaptureStream::ReadRaw(unsigned char* into, size_t size) {
  if (peekAt_ < peeked_) {
    size_t n = 0;
    for (; n < size && peekAt_ < peeked_; ++n) into[n] = peek_[peekAt_++];
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t got = read(fd_, into, size);
    if (got >= 0 || errno != EINTR) {
      if (got < 0) fault_ = std::string("read error: ") + strerror(errno);
      return got;
    }
  }
}

// Loops only until some output exists: with 1 MiB asked and 300 bytes inflated, it returns 300. A
// return of zero tells stdio the end has come.
ssize_t CaptureStream::Inflate(char* into, size_t size) {
  State& s = *state_;
  s.z.next_out = reinterpret_cast<Bytef*>(into);
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(size, kBuffer));
  // Returns as soon as anything came out: a partial read is a good one.
  while (!s.ended && s.z.avail_out == std::min<size_t>(size, kBuffer)) {
    if (s.z.avail_in == 0) {
      const ssize_t got = ReadRaw(s.input.data(), s.input.size());
      if (got < 0) return -1;
      if (got == 0) {
        // Running out inside a member is cut data; running out between members is a clean end.
        if (s.inMember) fault_ = "the compressed data ends early";
        s.ended = true;
        break;
      }
      s.z.next_in = s.input.data();
      s.z.avail_in = static_cast<uInt>(got);
    }
    if (!s.inMember) {  // more after a member: another member (gzip -c a b)
      if (inflateReset(&s.z) != Z_OK) return -1;
      s.inMember = true;
    }
    // Z_BUF_ERROR only means no progress is possible without more input, which the next turn
    // refills.
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.inMember = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fault_ = std::string("damaged compressed data: ") + (s.z.msg != nullptr ? s.z.msg : "inflate failed");
      s.ended = true;
      break;
    }
  }
  return static_cast<ssize_t>(std::min<size_t>(size, kBuffer) - s.z.avail_out);
}

ssize_t CaptureStream::Read(void* cookie, char* into, size_t size) {
  auto* stream = static_cast<CaptureStream*>(cookie);
  if (stream->compressed_) return stream->Inflate(into, size);
  return stream->ReadRaw(reinterpret_cast<unsigned char*>(into), size);
}

}  // namespace beaconwatch
