// SPDX-License-Identifier: Apache-2.0
// Crash images: from the image at the mark and the record of what reached
// the device after it, the device as a power cut at a given write would
// leave it, under four models of the device, each mounted as the next boot
// would (journal replay; e2fsck where the mount fails) and read as the
// sender's start-up reads its sequence files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/powercut/record.h"

namespace powercut {

enum class Model {
  kPrefix,   // every write before the cut reached the medium, none after
  kTorn,     // as prefix, and the write in flight kept some of its 512-byte sectors
  kReorder,  // writes since the last flush survive independently, a random subset
  kGarbage,  // as prefix, and the blocks of the write in flight are destroyed
};
inline constexpr Model kModels[] = {Model::kPrefix, Model::kTorn, Model::kReorder, Model::kGarbage};
const char* ModelName(Model model);

// A power cut while write op `op` of the record was in flight.
struct Cut {
  size_t op = 0;
  Model model = Model::kPrefix;
};

// What the next start found on a crash image.
struct CrashRead {
  bool fsLoss = false;           // the mount failed (e2fsck -fy ran), or the kernel found damage
  std::vector<int32_t> numbers;  // each card's number, as start-up read it
  std::string note;              // what went wrong with the file system, for a person
};

// Builds and reads the crash images of cuts, in the work directory.
class CrashReader {
 public:
  CrashReader(const Record& record, const SparseImage& base, const std::string& workDir, int cards,
              uint64_t seed);
  // The cuts in any order; the results in the same order.
  std::vector<CrashRead> Read(const std::vector<Cut>& cuts);

 private:
  void AdvanceTo(size_t op);
  void BuildImage(const Cut& cut, const std::string& path);
  CrashRead MountAndRead(const std::string& image);

  const Record& record_;
  std::string dir_;
  int cards_;
  std::mt19937_64 random_;
  SparseImage current_;  // ops before currentAt_ applied
  size_t currentAt_ = 0;
  SparseImage flushed_;  // ops up to and including the last flush before currentAt_ applied
  size_t flushedAt_ = 0;
};

}  // namespace powercut
