// SPDX-License-Identifier: Apache-2.0
#include "platform/store/file_place.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Far more than any layout of data partitions needs; a loop ends here too.
constexpr int kMaxHops = 8;

// For example, in a directory owned by uid 1000, a link owned by uid 1001 is trusted only when the
// process runs as 1001 or the link belongs to root.
bool Trusted(const struct stat& link, const struct stat& directory) {
  return link.st_uid == 0 || link.st_uid == geteuid() || link.st_uid == directory.st_uid;
}

int OpenDirectory(int at, const std::string& path) {
  // O_PATH needs no read permission on the directory and still serves the later *at calls and
  // fstat.
  return openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int OpenPlainAt(int directory, const std::string& name, int flags, struct stat& st) {
  // O_NOFOLLOW makes a link at `name` fail instead of being followed, and O_NONBLOCK keeps a FIFO
  // from blocking the open before its type is checked.
  UniqueFd fd(openat(directory, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) return -1;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

bool FindFilePlace(const std::string& path, FilePlace& place) {
  UniqueFd directory(OpenDirectory(AT_FDCWD, DirectoryOf(path)));
  std::string name = BaseOf(path);
  if (!directory.valid()) return false;
  for (int hop = 0;; ++hop) {
    // A path ending in "/", or a link target such as "..", names a directory and not a file.
    if (name.empty() || name == "." || name == "..") {
      errno = EISDIR;
      return false;
    }
    // The link itself, held open, so that its owner and its target are read
    // from one and the same inode.
    UniqueFd link(openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat linkStat, directoryStat;
    // Anything other than a link, including a name that does not exist yet, ends the walk here;
    // opening the file decides the rest.
    if (!link.valid() || fstat(link.get(), &linkStat) != 0 || !S_ISLNK(linkStat.st_mode)) {
      place = {std::move(directory), std::move(name), false};
      return true;
    }
    if (fstat(directory.get(), &directoryStat) != 0) return false;
    if (!Trusted(linkStat, directoryStat)) {
      place = {std::move(directory), std::move(name), true};
      return true;
    }
    // This comes after the trust test, so an untrusted link at the last hop is still returned as a
    // place; reaching hop 8 means eight links were already followed.
    if (hop == kMaxHops) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t size = readlinkat(link.get(), "", target, sizeof target);
    if (size < 0) return false;
    // A target that fills the whole buffer may have been cut short, since readlinkat gives no full
    // length.
    if (static_cast<size_t>(size) == sizeof target) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string next(target, static_cast<size_t>(size));
    // A relative target is taken from the link's own directory.
    UniqueFd nextDirectory(OpenDirectory(directory.get(), DirectoryOf(next)));
    if (!nextDirectory.valid()) return false;
    directory = std::move(nextDirectory);
    name = BaseOf(next);
  }
}

}  // namespace platform
