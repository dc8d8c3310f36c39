// SPDX-License-Identifier: Apache-2.0
#include "tests/powercut/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace powercut {
namespace {

// Decides whether a piece of data needs a chunk at all and whether a chunk can be dropped, so that
// runs of zeros never take memory.
bool AllZero(const uint8_t* data, size_t length) {
  return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Every op's time stamp comes from here, in nanoseconds of CLOCK_REALTIME, so it can be compared
// with the frames' capture times.
int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Rounds up, so a size of 4097 takes two chunks; every chunk starts empty and reads as zeros.
SparseImage::SparseImage(uint64_t size) : size_(size), chunks_((size + kChunk - 1) / kChunk) {}

// Deep copy: each held chunk is duplicated and empty ones stay empty, so a copy can be written
// without touching the original.
SparseImage::SparseImage(const SparseImage& other) : size_(other.size_), chunks_(other.chunks_.size()) {
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (other.chunks_[i]) chunks_[i] = std::make_unique<Chunk>(*other.chunks_[i]);
  }
}

// Reuses a chunk's storage where both sides hold data, frees it where the other side is empty, and
// allocates only where just the other side holds data.
SparseImage& SparseImage::operator=(const SparseImage& other) {
  if (this != &other) {
    size_ = other.size_;
    chunks_.resize(other.chunks_.size());
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (!other.chunks_[i]) {
        chunks_[i].reset();
      } else if (chunks_[i]) {
        *chunks_[i] = *other.chunks_[i];
      } else {
        chunks_[i] = std::make_unique<Chunk>(*other.chunks_[i]);
      }
    }
  }
  return *this;
}

// Bytes past the end of the image are dropped. Each pass fills at most the rest of one chunk:
// offset 4090 with length 10 puts 6 bytes at the end of chunk 0 and 4 at the start of chunk 1.
void SparseImage::Write(uint64_t offset, const uint8_t* data, uint64_t length) {
  if (offset >= size_) return;
  length = std::min(length, size_ - offset);
  while (length > 0) {
    const uint64_t index = offset / kChunk;
    const uint64_t within = offset % kChunk;
    const uint64_t n = std::min(length, kChunk - within);
    std::unique_ptr<Chunk>& chunk = chunks_[index];
    // Zeros written over an empty chunk leave it empty.
    if (!chunk && !AllZero(data, n)) {
      chunk = std::make_unique<Chunk>();
      chunk->fill(0);
    }
    if (chunk) {
      memcpy(chunk->data() + within, data, n);
      // A chunk that has become all zeros is freed, so HeldBytes counts only chunks with data.
      if (AllZero(chunk->data(), kChunk)) chunk.reset();
    }
    offset += n;
    data += n;
    length -= n;
  }
}

// Empty chunks and anything past the end of the image read as zeros.
void SparseImage::Read(uint64_t offset, uint8_t* data, uint64_t length) const {
  while (length > 0) {
    const uint64_t index = offset / kChunk;
    const uint64_t within = offset % kChunk;
    const uint64_t n = std::min(length, kChunk - within);
    if (offset >= size_) {
      memset(data, 0, length);
      return;
    }
    if (chunks_[index]) {
      memcpy(data, chunks_[index]->data() + within, n);
    } else {
      memset(data, 0, n);
    }
    offset += n;
    data += n;
    length -= n;
  }
}

// Counts whole chunks, so a single non-zero byte costs 4096.
uint64_t SparseImage::HeldBytes() const {
  return kChunk * static_cast<uint64_t>(std::count_if(chunks_.begin(), chunks_.end(), [](const auto& c) { return c != nullptr; }));
}

bool SparseImage::Save(const std::string& path) const {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Setting the size first leaves the unwritten chunks as holes in the file. The last chunk is
  // clipped when the size is not a multiple of kChunk.
  bool ok = ftruncate(fd, static_cast<off_t>(size_)) == 0;
  for (size_t i = 0; ok && i < chunks_.size(); ++i) {
    if (!chunks_[i]) continue;
    const uint64_t n = std::min(kChunk, size_ - i * kChunk);
    ok = pwrite(fd, chunks_[i]->data(), n, static_cast<off_t>(i * kChunk)) == static_cast<ssize_t>(n);
  }
  // Keeps the errno of the failed call, so that close cannot overwrite it for the caller.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool SparseImage::Load(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Loading starts from an empty image, so chunks the file does not hold read as zeros.
  for (auto& chunk : chunks_) chunk.reset();
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t offset = 0;
  bool ok = true;
  while (offset < size_) {
    // Holes read as zeros and stay holes in memory; SEEK_DATA skips them.
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) break;  // ENXIO: nothing but holes from here on
    // Rounds down to a chunk start: data found at 5000 is read from 4096.
    offset = static_cast<uint64_t>(data) / kChunk * kChunk;
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      ok = false;
      break;
    }
    // A file shorter than the image stops here, and the rest stays zeros.
    if (n == 0) break;
    Write(offset, buffer.data(), static_cast<uint64_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Reads the whole file into bytes_. It holds the magic and an 8-byte image size, then op headers.
// Each write header is followed by its bytes, which its Op points to in place. bytes_ is never
// resized after parsing.
Record::Record(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot read the record " + path + ": " + strerror(errno));
  }
  bytes_.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t n = read(fd, bytes_.data() + done, bytes_.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != bytes_.size() || done < sizeof kRecordMagic + 8 ||
      memcmp(bytes_.data(), kRecordMagic, sizeof kRecordMagic) != 0) {
    throw std::runtime_error("not a complete record: " + path);
  }
  memcpy(&imageSize_, bytes_.data() + sizeof kRecordMagic, 8);
  size_t at = sizeof kRecordMagic + 8;
  while (at + sizeof(OpHeader) <= bytes_.size()) {
    OpHeader h;
    memcpy(&h, bytes_.data() + at, sizeof h);
    at += sizeof h;
    // Zero and discard ops carry a length but no bytes in the file.
    const uint64_t dataLength = h.kind == static_cast<uint32_t>(OpKind::kWrite) ? h.length : 0;
    if (dataLength > bytes_.size() - at) throw std::runtime_error("record cut short: " + path);
    const bool zeroed =
        h.kind == static_cast<uint32_t>(OpKind::kZero) || h.kind == static_cast<uint32_t>(OpKind::kDiscard);
    // One shared buffer, as long as the longest zeroed range.
    if (zeroed && h.length > zeros_.size()) zeros_.resize(h.length);
    ops_.push_back({zeroed ? OpKind::kWrite : static_cast<OpKind>(h.kind), static_cast<OpKind>(h.kind), h.datasync != 0, h.timeNs,
                    h.offset, h.length, bytes_.data() + at});
    at += dataLength;
  }
  // Leftover bytes too short for a header mean the record was cut off.
  if (at != bytes_.size()) throw std::runtime_error("record cut short: " + path);
  for (Op& op : ops_) {
    // Pointers into zeros_ are set only after the loop, because resizing it during the loop may
    // move its data.
    if (op.kind == OpKind::kWrite && op.origin != OpKind::kWrite) op.data = zeros_.data();
  }
}

RecordWriter::RecordWriter(const std::string& path, uint64_t imageSize) {
  // "e" opens with close-on-exec. The header written next (magic, then the size in host byte
  // order) is what Record expects.
  file_ = fopen(path.c_str(), "we");
  if (file_ == nullptr) throw std::runtime_error("cannot create the record " + path + ": " + strerror(errno));
  setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  ok_ = fwrite(kRecordMagic, sizeof kRecordMagic, 1, file_) == 1 && fwrite(&imageSize, 8, 1, file_) == 1;
}

RecordWriter::~RecordWriter() { Finish(); }

void RecordWriter::Append(OpKind kind, bool datasync, uint64_t offset, const uint8_t* data, uint64_t length) {
  if (file_ == nullptr) return;
  OpHeader h;
  h.kind = static_cast<uint32_t>(kind);
  h.datasync = datasync ? 1 : 0;
  // The time is taken when Append runs.
  h.timeNs = NowNs();
  h.offset = offset;
  h.length = length;
  ok_ = ok_ && fwrite(&h, sizeof h, 1, file_) == 1;
  // Only writes carry bytes, matching the reader's rule.
  if (kind == OpKind::kWrite && length > 0) ok_ = ok_ && fwrite(data, length, 1, file_) == 1;
  if (!ok_) {
    // A record with a hole in it would be read as the truth: stop here.
    fclose(file_);
    file_ = nullptr;
  }
}

// Can be called more than once. fclose writes out the buffer, so its failure also makes the result
// false.
bool RecordWriter::Finish() {
  if (file_ != nullptr) {
    ok_ = fclose(file_) == 0 && ok_;
    file_ = nullptr;
  }
  return ok_;
}

}  // namespace powercut
