// SPDX-License-Identifier: Apache-2.0
#include "platform/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace platform {
namespace {

// 4 EiB into the file: no INI file reaches it, so the locks cover none of
// its bytes.
constexpr off_t kClaimByte = off_t{1} << 62;
constexpr off_t kTurnByte = kClaimByte + 1;

// How often a writer takes its turn again when the writer it waited for
// renamed a new file into place.
constexpr int kTurnAttempts = 4;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(int fd, FileId& id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// A file this process claimed: the directory and name its path led to, the
// directory's flock and the claim on the file that stands there now.
struct Claim {
  FileId directory;
  std::string name;
  FileId lockedDirectory;  // the directory the path names, before a link in its last part
  UniqueFd directoryLock;  // shared, as duplicates, by every claim in that directory
  UniqueFd fileLock;       // none while no file stands there, or where none could be locked
  FileId file;
};

// Every claim of the process, kept for its life.
std::vector<Claim>& Claims() {
  static std::vector<Claim> claims;
  return claims;
}

Claim* ClaimOf(int directory, const std::string& name) {
  FileId id;
  if (!IdOf(directory, id)) return nullptr;
  for (Claim& claim : Claims()) {
    if (claim.directory == id && claim.name == name) return &claim;
  }
  return nullptr;
}

// This process's lock on the claim byte of the file `id`, under any of the
// file's names, or -1.
int ClaimedHere(const FileId& id) {
  for (const Claim& claim : Claims()) {
    if (claim.fileLock.valid() && claim.file == id) return claim.fileLock.get();
  }
  return -1;
}

int RangeLock(int fd, int command, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  int result;
  while ((result = fcntl(fd, command, &lock)) != 0 && errno == EINTR) {
  }
  return result;
}

// Another descriptor of the same open file description, which holds the
// same locks.
int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// A lock on the claim byte of the file `id` open on `fd`: a write lock, or
// a read lock where the file is open only for reading; this process's own,
// duplicated, where it claimed the file under another name (two locks of
// one process on one file would refuse each other). -1 with errno,
// EWOULDBLOCK when another process holds the file.
int LockClaimByte(int fd, const FileId& id) {
  if (const int own = ClaimedHere(id); own >= 0) return Duplicate(own);
  UniqueFd lock(Duplicate(fd));
  if (!lock.valid()) return -1;
  const short type = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  if (RangeLock(lock.get(), F_OFD_SETLK, type, kClaimByte) != 0) {
    if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
    return -1;
  }
  return lock.Release();
}

// Puts the claim on the file open on `fd`, giving up the one it held
// before. 0, or the errno value.
int MoveClaim(Claim& claim, int fd) {
  FileId id;
  if (!IdOf(fd, id)) return errno;
  if (claim.fileLock.valid() && claim.file == id) return 0;
  UniqueFd lock(LockClaimByte(fd, id));
  if (!lock.valid()) return errno;
  claim.fileLock = std::move(lock);
  claim.file = id;
  return 0;
}

// The flock on the claim's directory: one per directory and process, which
// every claim there shares, since two flocks of one process on one
// directory would refuse each other. 0, or the errno value (EWOULDBLOCK
// when another process holds it).
int LockDirectory(Claim& claim, int directory) {
  if (!IdOf(directory, claim.lockedDirectory)) return errno;
  for (const Claim& other : Claims()) {
    if (other.lockedDirectory == claim.lockedDirectory && other.directoryLock.valid()) {
      claim.directoryLock.Reset(Duplicate(other.directoryLock.get()));
      return claim.directoryLock.valid() ? 0 : errno;
    }
  }
  UniqueFd fd(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  int result;
  while ((result = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) return errno;
  claim.directoryLock = std::move(fd);
  return 0;
}

// The plain file in its place, open for writing where this process may
// write it, else for reading; -1 with errno where there is none (ENOENT,
// also for an untrusted link), or something else stands there (EINVAL).
int OpenInPlace(const FilePlace& place, bool& writable) {
  writable = false;
  if (place.untrusted) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  int fd = OpenPlainAt(place.directory.get(), place.name, O_RDWR, st);
  writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    fd = OpenPlainAt(place.directory.get(), place.name, O_RDONLY, st);
  }
  return fd;
}

// Whether the path still names the file open on `fd`.
bool StillInPlace(const FilePlace& place, int fd) {
  struct stat st;
  FileId id;
  return fstatat(place.directory.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(fd, id) &&
         id == FileId{st.st_dev, st.st_ino};
}

// At a write of the file open on `fd`, in its place: a claimer moves its
// claim onto it; any other writer learns whether another process claimed
// it. 0, or EWOULDBLOCK. A claim that cannot be moved for any other reason
// (a file system without locks) stays where it was, and the write goes on.
int KeepClaim(const FilePlace& place, int fd) {
  if (Claim* claim = ClaimOf(place.directory.get(), place.name)) {
    return MoveClaim(*claim, fd) == EWOULDBLOCK ? EWOULDBLOCK : 0;
  }
  FileId id;
  if (!IdOf(fd, id) || ClaimedHere(id) >= 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kClaimByte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? EWOULDBLOCK : 0;
}

}  // namespace

int ClaimFile(const FilePlace& place, int pathDirectory) {
  if (ClaimOf(place.directory.get(), place.name) != nullptr) return 0;
  Claim claim;
  claim.name = place.name;
  if (!IdOf(place.directory.get(), claim.directory)) return errno;
  int error = LockDirectory(claim, pathDirectory);
  if (error == EWOULDBLOCK) return error;
  // The file that stands there now, if any; where there is none yet (a
  // first start) or something else than a plain file, the directory's lock
  // holds until a write puts one there.
  bool writable;
  UniqueFd file(OpenInPlace(place, writable));
  const int fileError = file.valid() ? MoveClaim(claim, file.get()) : (errno == ENOENT || errno == EINVAL ? 0 : errno);
  if (fileError == EWOULDBLOCK) return fileError;
  if (error == 0) error = fileError;
  Claims().push_back(std::move(claim));
  return error;
}

WriteTurn::~WriteTurn() {
  // Given back explicitly: the claim may hold another descriptor of the
  // same open file description.
  if (fd_.valid()) RangeLock(fd_.get(), F_OFD_SETLK, F_UNLCK, kTurnByte);
}

int WriteTurn::Take(const FilePlace& place) {
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    bool writable;
    UniqueFd fd(OpenInPlace(place, writable));
    if (!fd.valid()) return 0;
    if (!writable || RangeLock(fd.get(), F_OFD_SETLKW, F_WRLCK, kTurnByte) != 0) return KeepClaim(place, fd.get());
    // The writer this one waited for may have renamed a new file into
    // place; the turn is on the file that stands there.
    if (!StillInPlace(place, fd.get())) continue;
    fd_ = std::move(fd);
    return KeepClaim(place, fd_.get());
  }
  return EAGAIN;
}

bool WriteTurn::Covers(int fd) const {
  FileId turn, file;
  return !fd_.valid() || (IdOf(fd_.get(), turn) && IdOf(fd, file) && turn == file);
}

UniqueFd ClaimNewFile(int directory, const std::string& name, int newFile) {
  FileId id;
  if (ClaimOf(directory, name) == nullptr || !IdOf(newFile, id)) return UniqueFd();
  return UniqueFd(LockClaimByte(newFile, id));
}

void ClaimPlaced(int directory, const std::string& name, UniqueFd lock) {
  Claim* claim = ClaimOf(directory, name);
  FileId id;
  if (claim == nullptr || !lock.valid() || !IdOf(lock.get(), id)) return;
  claim->fileLock = std::move(lock);
  claim->file = id;
}

}  // namespace platform
