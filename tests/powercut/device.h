// SPDX-License-Identifier: Apache-2.0
// The pieces of the power-cut harness that touch the kernel: loop devices,
// ext4 mounts, and the recording block device (a loop device on the image
// file of powercut_recorder, with ext4 on it). Everything made here is
// removed when its owner goes, also when a test fails; what a killed run
// left behind is swept up by the next one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace powercut {

// Why the harness cannot run here (not root, no /dev/fuse, no loop devices,
// no mkfs.ext4), or nothing.
std::optional<std::string> HarnessUnavailable();

// Moves this process into a mount namespace of its own (once): the
// harness's mounts are then invisible to every other process, so that no
// namespace made meanwhile elsewhere (ip netns exec copies all mounts) can
// hold them, and they all go with the process, however it ends. Processes
// the harness starts (the sender, ip) inherit it.
void EnterOwnMountNamespace();

// A loop device on a file, cleared by the kernel as soon as nothing holds it
// any more (an ext4 mount on it, or this object's descriptor).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }  // /dev/loopN
  std::string name() const;                          // loopN
  // Lets go of the device: a mount keeps it, its unmount clears it.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// A work directory of the harness, "powercut-<pid>-<n>" under `parent`,
// removed with what is mounted in it. Sweeps the directories and mounts of
// earlier runs whose process is gone.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Unmounts whatever is mounted at or below `directory` (deepest first).
void UnmountBelow(const std::string& directory);

// The counters of a block device (/sys/block/<name>/stat).
struct BlockStats {
  uint64_t writes = 0;
  uint64_t sectorsWritten = 0;
  uint64_t flushes = 0;
};
BlockStats ReadBlockStats(const std::string& name);

// ext4 (4 KiB blocks, default options and mount options) on a loop device
// on the recorder's image, mounted at `mountPoint()`. `Mark()` starts the
// record; `Finish()` unmounts everything, after which `basePath()` holds
// the image as it stood at the mark and `recordPath()` what reached the
// device after it.
class RecordingDevice {
 public:
  RecordingDevice(const std::string& workDir, uint64_t imageBytes);
  ~RecordingDevice();
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  const std::string& mountPoint() const { return ext4_; }
  const std::string& loopName() const { return loopName_; }
  std::string basePath() const { return dir_ + "/base.img"; }
  std::string recordPath() const { return dir_ + "/record.bin"; }

  // Flushes the file system, then starts the record with the image as it
  // stands; the loop device's counters at that moment.
  BlockStats Mark();
  // Flushes the file system and puts a note into the record: what reached
  // the recorder before the note is what the loop device's counters, as
  // returned, counted until then.
  BlockStats Note();
  // Unmounts ext4 (the loop device goes with it) and the recorder, and
  // waits for the recorder to write out the record.
  void Finish();

 private:
  BlockStats FlushAndTell(const std::string& command);
  void TearDown();
  std::string dir_;
  std::string fuse_;
  std::string ext4_;
  std::string loopName_;
  pid_t recorder_ = -1;
  bool ext4Mounted_ = false;
};

// With POWERCUT_TRACE set, says on standard error what the harness does,
// with the time since it started.
void Trace(const std::string& what);

// Runs a shell command quietly; its exit status.
int Quiet(const std::string& command);

}  // namespace powercut
