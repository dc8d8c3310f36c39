// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace beaconwatch {
namespace {

// Built from errno, so it must be called before close or unlink can overwrite errno, which is the
// order every caller below keeps.
std::string Why(const std::string& what, const std::string& path) { return what + " " + path + ": " + strerror(errno); }

// write may take fewer bytes than asked, so the loop sends the rest; EINTR retries, and a zero
// count fails rather than spinning.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

}  // namespace

bool WriteWhole(const std::string& path, std::string_view text, std::string& error) {
  const size_t slash = path.rfind('/');
  // For example "state" gives ".", "/state" gives "/", and "/var/lib/bw/state" gives
  // "/var/lib/bw".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string temporary = path + ".new";
  // O_TRUNC clears a ".new" left by an earlier failed attempt.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = Why("cannot create", temporary);
    return false;
  }
  // The data is flushed before the rename, so the name never points at contents not yet on disk.
  if (!WriteAll(fd, text) || fsync(fd) != 0) {
    error = Why("cannot write", temporary);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = Why("cannot rename into", path);
    unlink(temporary.c_str());
    return false;
  }
  // Flushing the directory makes the rename itself durable.
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    error = Why("cannot flush the directory of", path);
    if (dir >= 0) close(dir);
    return false;
  }
  close(dir);
  return true;
}

ReadStatus ReadBounded(const std::string& path, size_t limit, std::string& text, std::string& error) {
  text.clear();
  // A symlink fails here with ELOOP and is reported as Failed, not Absent.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadStatus::Absent;
    error = Why("cannot read", path);
    return ReadStatus::Failed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    close(fd);
    return ReadStatus::Failed;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = Why("cannot read", path);
      close(fd);
      return ReadStatus::Failed;
    }
    if (got == 0) break;
    // The check runs before appending, so a file of exactly `limit` bytes is read. On excess
    // `text` is cleared, so a caller never keeps part of the file.
    if (text.size() + static_cast<size_t>(got) > limit) {
      error = path + ": larger than " + std::to_string(limit) + " bytes";
      close(fd);
      text.clear();
      return ReadStatus::Failed;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ReadStatus::Read;
}

}  // namespace beaconwatch
