// SPDX-License-Identifier: Apache-2.0
#include "tests/powercut/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace powercut {
namespace {

using namespace std::chrono_literals;

// Work directories are named this prefix, the pid, a dash and a counter. SweepStale reads the pid
// straight after the prefix (sizeof kPrefix - 1 is its length without the NUL), so the name and
// the parser must keep the same layout.
constexpr char kPrefix[] = "powercut-";
// The per-process suffix of each WorkDir, so that two work directories of one process never share
// a name.
std::atomic<int> counter{0};

// Reads errno at the moment it is called, so it must come before any other call that could change
// errno, as in the throws below.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// Reads /proc/self/mounts as device, mount point and rest of line. A point matches only when it is
// the directory itself or starts with the directory plus "/", so "/w/a" counts under "/w" but
// "/wa" does not.
std::vector<std::string> MountPointsBelow(const std::string& directory) {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == directory || point.rfind(directory + "/", 0) == 0) points.push_back(point);
  }
  return points;
}

// Polls with WNOHANG every 10 ms, so a hung child cannot stall teardown. ECHILD (no such child
// left to reap) counts as gone. On false the child is still unreaped.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Work directories of runs whose process is gone: their mounts and files.
void SweepStale(const std::string& parent) {
  DIR* directory = opendir(parent.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atoi stops at the dash, so "powercut-4321-0" gives 4321. A name without digits gives 0 and
    // is skipped.
    const int pid = atoi(name.c_str() + sizeof kPrefix - 1);
    // Only ESRCH (no such process) marks a directory stale. A live pid, or one this process may
    // not signal (EPERM), keeps its directory.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(parent + "/" + name);
  }
  closedir(directory);
  for (const auto& path : stale) {
    // Unmounts first so that the removal finds plain directories. --one-file-system keeps rm out
    // of anything still mounted.
    UnmountBelow(path);
    Quiet("rm -rf --one-file-system " + path);
  }
}

}  // namespace

void Trace(const std::string& what) {
  // Both statics are set on the first call. The environment is read once, and the printed times
  // count from the first Trace call, not from process start.
  static const bool on = getenv("POWERCUT_TRACE") != nullptr;
  static const auto start = std::chrono::steady_clock::now();
  if (!on) return;
  fprintf(stderr, "[%8.3f] %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          what.c_str());
}

int Quiet(const std::string& command) {
  // system runs the command through the shell. A shell killed by a signal, or a failed system
  // call, gives -1 instead of an exit status.
  const int status = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void EnterOwnMountNamespace() {
  // Once per process, since a second unshare would make yet another namespace.
  static bool entered = false;
  if (entered) return;
  if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(Errno("cannot make a mount namespace"));
  // Mounts made here stay here: nothing propagates out of this namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    throw std::runtime_error(Errno("cannot make the mount namespace a slave"));
  }
  entered = true;
}

std::optional<std::string> HarnessUnavailable() {
  if (geteuid() != 0) return "the power-cut harness needs root (loop devices, mounts, network namespaces)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return "no loop devices here (/dev/loop-control)";
  const int free = ioctl(control, LOOP_CTL_GET_FREE);
  close(control);
  if (free < 0) return "no free loop device";
  if (Quiet("{ command -v mkfs.ext4 && command -v e2fsck; }") != 0) return "mkfs.ext4 or e2fsck missing (e2fsprogs)";
  if (Quiet("grep -qw ext4 /proc/filesystems || modprobe ext4") != 0) return "no ext4 in this kernel";
  return std::nullopt;
}

LoopDevice::LoopDevice(const std::string& file) {
  // The backing file is opened only to hand its descriptor to LOOP_CONFIGURE. A configured loop
  // device keeps its own reference, so it is closed below on every path.
  const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) throw std::runtime_error(Errno("cannot open " + file));
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    close(backing);
    throw std::runtime_error(Errno("cannot open /dev/loop-control"));
  }
  std::string failure = "no free loop device";
  // Up to 20 tries, because a number from LOOP_CTL_GET_FREE can be taken by another process before
  // LOOP_CONFIGURE binds it. failure keeps the latest error for the exception.
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      failure = Errno("no free loop device");
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      failure = Errno("cannot open " + path);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // With autoclear the kernel detaches the device once its last holder (this descriptor or an
    // ext4 mount) lets go.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      fd_ = fd;
      path_ = path;
    } else {
      failure = Errno("cannot set up " + path);  // taken meanwhile by another process: try the next
      close(fd);
    }
  }
  close(control);
  close(backing);
  if (fd_ < 0) throw std::runtime_error(failure);
}

LoopDevice::~LoopDevice() { Release(); }

// Takes the text after the last slash: "/dev/loop7" gives "loop7", the name /sys/block uses.
std::string LoopDevice::name() const { return path_.substr(path_.rfind('/') + 1); }

void LoopDevice::Release() {
  // Setting fd_ to -1 makes a second call, such as the destructor's after an explicit Release, do
  // nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void UnmountBelow(const std::string& directory) {
  std::vector<std::string> points = MountPointsBelow(directory);
  // Longest path first, so a mount nested in another (".../ext4/x" inside ".../ext4") goes before
  // its parent, which it would otherwise keep busy.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : points) {
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
      // Retries up to 50 times at 20 ms intervals while the mount is busy. EINVAL (no longer a
      // mount point) and ENOENT end the retries as done.
      done = umount2(point.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
      if (!done) std::this_thread::sleep_for(20ms);
    }
    if (!done) {
      Trace("detaching " + point + ": " + strerror(errno));
      // Lazy detach as a last resort: the point leaves the namespace now, and the kernel frees it
      // when its users let go.
      umount2(point.c_str(), MNT_DETACH);
    }
  }
}

BlockStats ReadBlockStats(const std::string& name) {
  // A missing device gives all zeros. Index 4 is completed writes, 6 is 512-byte sectors written,
  // and 15 is flush requests, present only on kernels that report flushes.
  std::ifstream in("/sys/block/" + name + "/stat");
  std::vector<uint64_t> fields;
  uint64_t value;
  while (in >> value) fields.push_back(value);
  BlockStats stats;
  if (fields.size() >= 7) {
    stats.writes = fields[4];
    stats.sectorsWritten = fields[6];
  }
  if (fields.size() >= 16) stats.flushes = fields[15];
  return stats;
}

WorkDir::WorkDir(const std::string& parent) {
  // Sweeping first clears what killed runs left behind. This process's own directories survive
  // because its pid is alive.
  SweepStale(parent);
  path_ = parent + "/" + kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (mkdir(path_.c_str(), 0700) != 0) throw std::runtime_error(Errno("cannot create " + path_));
}

WorkDir::~WorkDir() {
  // Unmounts before removing, for the same reason as in SweepStale.
  UnmountBelow(path_);
  Quiet("rm -rf --one-file-system " + path_);
}

RecordingDevice::RecordingDevice(const std::string& workDir, uint64_t imageBytes)
    : dir_(workDir), fuse_(workDir + "/fuse"), ext4_(workDir + "/ext4") {
  // A throwing constructor runs no destructor, so the catch below calls TearDown to undo whatever
  // steps were done before rethrowing.
  try {
    if (mkdir(fuse_.c_str(), 0700) != 0 || mkdir(ext4_.c_str(), 0755) != 0) {
      throw std::runtime_error(Errno("cannot create the mount points in " + dir_));
    }
    int ready[2];
    // O_CLOEXEC keeps both ends out of the recorder except the copy dup2 puts on its standard
    // output. The parent closes its write end, so a recorder that dies early gives end-of-file
    // rather than a wait.
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe"));
    const std::string binary = testing_support::BinaryPath("powercut_recorder");
    const std::string size = std::to_string(imageBytes);
    recorder_ = fork();
    if (recorder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // the harness killed: the recorder goes too
      dup2(ready[1], 1);
      execl(binary.c_str(), binary.c_str(), fuse_.c_str(), size.c_str(), basePath().c_str(),
            recordPath().c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the atexit handlers and stream buffers copied
      // from the parent.
      _exit(127);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char line[16] = {};
    // The recorder counts as up only if fork succeeded, a line arrived within the hang limit, and
    // that line starts with "ready". A timeout, an empty read (the recorder exited) or any other
    // text throws.
    const bool up = recorder_ > 0 && poll(&p, 1, static_cast<int>(testing_support::kHangLimit.count())) == 1 &&
                    read(ready[0], line, sizeof line - 1) > 0 &&
                    strncmp(line, "ready", 5) == 0;
    close(ready[0]);
    if (!up) throw std::runtime_error("powercut_recorder did not come up");

    Trace("recorder up");
    // The local LoopDevice closes its descriptor when this block ends. The ext4 mount then holds
    // the device alone, and unmounting ext4 clears it.
    LoopDevice loop(fuse_ + "/disk");
    loopName_ = loop.name();
    // Turning lazy init off makes mkfs initialise the inode tables and journal now, so no
    // background initialisation writes reach the device during the record.
    if (Quiet("mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 " + loop.path()) != 0) {
      throw std::runtime_error("mkfs.ext4 failed on " + loop.path());
    }
    if (mount(loop.path().c_str(), ext4_.c_str(), "ext4", 0, nullptr) != 0) {
      throw std::runtime_error(Errno("cannot mount ext4 from " + loop.path()));
    }
    ext4Mounted_ = true;
    Trace("ext4 mounted on " + loop.path());
  } catch (...) {
    TearDown();
    throw;
  }
}

RecordingDevice::~RecordingDevice() { TearDown(); }

BlockStats RecordingDevice::FlushAndTell(const std::string& command) {
  // The order matters. syncfs first pushes what ext4 holds dirty, then the counters are read, then
  // the command is sent, so the recorder's mark or note falls right after what the counters
  // counted.
  const int fd = open(ext4_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) throw std::runtime_error(Errno("cannot flush " + ext4_));
  close(fd);
  const BlockStats stats = ReadBlockStats(loopName_);
  std::ofstream control(fuse_ + "/control");
  control << command << std::flush;
  // A write the control file rejects sets the stream's failbit once the flush above has pushed it
  // out.
  if (!control) throw std::runtime_error("the recorder refused " + command);
  return stats;
}

BlockStats RecordingDevice::Mark() { return FlushAndTell("mark"); }

BlockStats RecordingDevice::Note() { return FlushAndTell("note"); }

void RecordingDevice::Finish() {
  TearDown();
  if (access(recordPath().c_str(), R_OK) != 0) throw std::runtime_error("the recorder left no record");
}

void RecordingDevice::TearDown() {
  // Each step resets its own guard (ext4Mounted_, recorder_), so the constructor's catch, Finish
  // and the destructor may all call this, and later calls skip what is done.
  Trace("unmounting ext4");
  if (ext4Mounted_) UnmountBelow(ext4_);  // the loop device clears itself once ext4 lets go
  ext4Mounted_ = false;
  // The FUSE file system is busy until the loop device has let go of the image.
  for (int i = 0; i < 1000 && !loopName_.empty() && access(("/sys/block/" + loopName_ + "/loop").c_str(), F_OK) == 0; ++i) {
    // Waits up to 1000 times 10 ms until /sys/block/<loop>/loop disappears, which happens once
    // autoclear has detached the device. An empty loopName_ skips the wait.
    std::this_thread::sleep_for(10ms);
  }
  Trace("unmounting the recorder");
  UnmountBelow(fuse_);
  // recorder_ is -1 when the recorder never started, fork failed, or it was already reaped. The
  // recorder writes its record out after its FUSE mount goes, hence 30 s before SIGKILL and 5 s
  // more to reap.
  if (recorder_ > 0) {
    Trace("waiting for the recorder");
    if (!WaitForExit(recorder_, 30s)) {
      Trace("killing the recorder");
      kill(recorder_, SIGKILL);
      WaitForExit(recorder_, 5s);
    }
    recorder_ = -1;
  }
}

}  // namespace powercut
