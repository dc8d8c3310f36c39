// SPDX-License-Identifier: Apache-2.0
#include "tests/powercut/crash.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sender/sender_files.h"
#include "tests/powercut/device.h"
#include "tests/powercut/directory_platform.h"

namespace powercut {
namespace {

// A short write counts as a failure just like an error, so an image is never left half-patched
// silently.
void WriteAt(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
  if (pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
    throw std::runtime_error(std::string("cannot write a crash image: ") + strerror(errno));
  }
}

// Reads the ext4 error counter the kernel exposes for this loop device; if the file is missing or
// unreadable the count stays 0.
uint64_t ErrorsCount(const std::string& loopName) {
  std::ifstream in("/sys/fs/ext4/" + loopName + "/errors_count");
  uint64_t count = 0;
  in >> count;
  return count;
}

}  // namespace

const char* ModelName(Model model) {
  switch (model) {
    case Model::kPrefix:
      return "prefix";
    case Model::kTorn:
      return "torn";
    case Model::kReorder:
      return "reorder";
    case Model::kGarbage:
      return "garbage";
  }
  return "?";
}

// current_ and flushed_ both start as the base image and are then rolled forward separately by
// AdvanceTo.
CrashReader::CrashReader(const Record& record, const SparseImage& base, const std::string& workDir, int cards,
                         uint64_t seed)
    : record_(record), dir_(workDir), cards_(cards), random_(seed), current_(base), flushed_(base) {
  EnterOwnMountNamespace();
  // An already existing mount point is accepted, so a reused work directory does not fail.
  if (mkdir((dir_ + "/crash").c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir_ + "/crash");
  }
}

// current_ gets every write before op, leaving op itself in flight; flushed_ gets writes only up
// to the last fsync before op. With ops W0 W1 F2 W3 and op 3, current_ applies 0 to 2 and the walk
// stops at 3 because ops[2] is the fsync. Both cursors only move forward.
void CrashReader::AdvanceTo(size_t op) {
  const std::vector<Op>& ops = record_.ops();
  if (op < currentAt_) throw std::logic_error("cuts must come in record order");
  for (; currentAt_ < op; ++currentAt_) {
    const Op& o = ops[currentAt_];
    if (o.kind == OpKind::kWrite) current_.Write(o.offset, o.data, o.length);
  }
  // Everything up to the last flush before the cut is on the medium.
  size_t lastFlush = op;
  while (lastFlush > flushedAt_ && ops[lastFlush - 1].kind != OpKind::kFsync) --lastFlush;
  for (; flushedAt_ < lastFlush; ++flushedAt_) {
    const Op& o = ops[flushedAt_];
    if (o.kind == OpKind::kWrite) flushed_.Write(o.offset, o.data, o.length);
  }
}

void CrashReader::BuildImage(const Cut& cut, const std::string& path) {
  const std::vector<Op>& ops = record_.ops();
  const Op& inFlight = ops[cut.op];
  // The reorder model starts from the last flushed state, because any write after it may be lost;
  // the other models start from everything before the cut.
  const SparseImage& start = cut.model == Model::kReorder ? flushed_ : current_;
  if (!start.Save(path)) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  try {
    switch (cut.model) {
      case Model::kPrefix:
        break;
      case Model::kTorn: {
        // Some of the sectors, never none and never all when there are two or more.
        const uint64_t sectors = (inFlight.length + kSector - 1) / kSector;
        std::vector<bool> kept(sectors);
        // With one sector any draw is kept, so a one-sector write may land whole or not at all.
        do {
          for (uint64_t s = 0; s < sectors; ++s) kept[s] = (random_() & 1) != 0;
        } while (sectors >= 2 && (std::count(kept.begin(), kept.end(), true) == 0 ||
                                  std::count(kept.begin(), kept.end(), true) == static_cast<long>(sectors)));
        for (uint64_t s = 0; s < sectors; ++s) {
          if (!kept[s]) continue;
          const uint64_t at = s * kSector;
          WriteAt(fd, inFlight.data + at, std::min(kSector, inFlight.length - at), inFlight.offset + at);
        }
        break;
      }
      case Model::kReorder:
        // Each write since the last flush, the one in flight too, either
        // reached the medium or did not; those that did land in order.
        for (size_t i = flushedAt_; i <= cut.op; ++i) {
          const Op& o = ops[i];
          if (o.kind == OpKind::kWrite && (random_() & 1) != 0) WriteAt(fd, o.data, o.length, o.offset);
        }
        break;
      case Model::kGarbage: {
        // The in-flight range is replaced by random bytes of the same length.
        std::vector<uint8_t> noise(inFlight.length);
        for (auto& b : noise) b = static_cast<uint8_t>(random_());
        WriteAt(fd, noise.data(), noise.size(), inFlight.offset);
        break;
      }
    }
  } catch (...) {
    // The descriptor is closed before rethrowing so a failed patch does not leak it.
    close(fd);
    throw;
  }
  close(fd);
}

// Mounts at most twice: after a first failure the loop device is released, e2fsck repairs the
// image and a fresh device is attached. If both fail, numbers stays empty and only the note
// explains why.
CrashRead CrashReader::MountAndRead(const std::string& image) {
  CrashRead result;
  const std::string mountPoint = dir_ + "/crash";
  std::string loopName;
  bool mounted = false;
  for (int attempt = 0; attempt < 2 && !mounted; ++attempt) {
    LoopDevice loop(image);
    loopName = loop.name();
    mounted = mount(loop.path().c_str(), mountPoint.c_str(), "ext4", 0, nullptr) == 0;
    if (mounted || attempt == 1) break;
    // The file system's own loss: the next boot would repair it.
    result.fsLoss = true;
    result.note = std::string("mount failed (") + strerror(errno) + "), e2fsck -fy";
    loop.Release();
    Quiet("e2fsck -fy " + image);
  }
  if (!mounted) {
    result.note += "; still no mount";
    return result;
  }
  // The crash image's mount is the working directory of the next start.
  DirectoryPlatform platform(mountPoint);
  // One sequence number per card is read through the sender's own path and reader.
  for (int card = 0; card < cards_; ++card) {
    const std::wstring path = sender::BuildSequencePath(platform, card);
    result.numbers.push_back(sender::ReadSequenceNr(platform, path).value);
  }
  // The error count is read before unmounting, while the loop device's sysfs entry is still known
  // by loopName.
  if (const uint64_t errors = ErrorsCount(loopName); errors > 0) {
    result.fsLoss = true;
    if (!result.note.empty()) result.note += "; ";
    result.note += "ext4 found damage (" + std::to_string(errors) + " errors)";
  }
  UnmountBelow(mountPoint);
  return result;
}

// Cuts are processed in op order, stable so equal ops keep their input order, because AdvanceTo
// cannot go back; results are stored at each cut's original index. One image path is reused and
// deleted after every cut.
std::vector<CrashRead> CrashReader::Read(const std::vector<Cut>& cuts) {
  std::vector<size_t> order(cuts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cuts[a].op < cuts[b].op; });
  std::vector<CrashRead> results(cuts.size());
  const std::string image = dir_ + "/crash.img";
  for (const size_t i : order) {
    // A cut on an fsync or past the record has no in-flight write to damage.
    if (cuts[i].op >= record_.ops().size() || record_.ops()[cuts[i].op].kind != OpKind::kWrite) {
      throw std::logic_error("a cut must fall on a write");
    }
    AdvanceTo(cuts[i].op);
    BuildImage(cuts[i], image);
    results[i] = MountAndRead(image);
    unlink(image.c_str());
  }
  return results;
}

}  // namespace powercut
