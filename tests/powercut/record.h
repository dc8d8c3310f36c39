// SPDX-License-Identifier: Apache-2.0
// The record of a recording block device: every write (offset and bytes)
// and every cache flush that reached the device, in the order they arrived,
// each with its arrival time (CLOCK_REALTIME, the clock of the kernel's
// packet timestamps). Written by powercut_recorder, read by the crash-image
// simulator, together with the image as it stood when recording began.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace powercut {

inline constexpr uint64_t kChunk = 4096;   // the image is kept in chunks of this size
inline constexpr uint64_t kSector = 512;  // the unit a torn write keeps or loses

enum class OpKind : uint32_t {
  kWrite = 1,
  kFsync = 2,  // a cache flush of the device (the loop driver's REQ_OP_FLUSH)
  kClose = 3,  // a file descriptor of the image was closed (no effect on the medium)
  kNote = 4,   // the harness's mark in the record ("note" written to control)
  kZero = 5,   // a range written with zeros (the loop driver's REQ_OP_WRITE_ZEROES); no bytes follow
  kDiscard = 6,  // a range discarded (REQ_OP_DISCARD); it reads as zeros afterwards; no bytes follow
};

// One entry of the record file, followed by `length` bytes for a write.
struct OpHeader {
  uint32_t kind = 0;
  uint32_t datasync = 0;
  int64_t timeNs = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
static_assert(sizeof(OpHeader) == 32);

inline constexpr char kRecordMagic[8] = {'P', 'C', 'R', 'E', 'C', '0', '0', '1'};

// A sparse image held in memory: chunks never written, or written with
// zeros only, cost nothing (mkfs zeroes inode tables and the journal).
class SparseImage {
 public:
  explicit SparseImage(uint64_t size);
  SparseImage(const SparseImage& other);
  SparseImage& operator=(const SparseImage& other);

  uint64_t size() const { return size_; }
  void Write(uint64_t offset, const uint8_t* data, uint64_t length);
  void Read(uint64_t offset, uint8_t* data, uint64_t length) const;
  // Bytes held (chunks that are not all zero).
  uint64_t HeldBytes() const;

  // Writes the image to a sparse file of its size; false with errno.
  bool Save(const std::string& path) const;
  // Loads a file written by Save (or any file of the image's size).
  bool Load(const std::string& path);

 private:
  using Chunk = std::array<uint8_t, kChunk>;
  uint64_t size_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
};

// In a Record, zeroed and discarded ranges are writes of zeros (`data`
// points to zeros); `origin` is the kind as recorded.
struct Op {
  OpKind kind;
  OpKind origin;
  bool datasync;
  int64_t timeNs;
  uint64_t offset;
  uint64_t length;
  const uint8_t* data;  // into Record::bytes_, for writes
};

// A record file read into memory.
class Record {
 public:
  // Throws std::runtime_error when the file cannot be read or is damaged.
  explicit Record(const std::string& path);

  uint64_t imageSize() const { return imageSize_; }
  const std::vector<Op>& ops() const { return ops_; }

 private:
  uint64_t imageSize_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> zeros_;
  std::vector<Op> ops_;
};

// Appends ops to a record file (the recorder's side).
class RecordWriter {
 public:
  RecordWriter(const std::string& path, uint64_t imageSize);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Append(OpKind kind, bool datasync, uint64_t offset, const uint8_t* data, uint64_t length);
  bool Finish();

 private:
  FILE* file_ = nullptr;
  bool ok_ = true;
};

int64_t NowNs();

}  // namespace powercut
