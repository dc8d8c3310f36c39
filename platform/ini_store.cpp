#include "platform/ini_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/file_place.h"
#include "platform/ini_document.h"
#include "platform/text_codec.h"
#include "platform/text_number.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A file larger than this is not an INI file of ours; it reads as missing
// rather than exhausting memory.
constexpr off_t kMaxFileSize = off_t{64} << 20;

constexpr mode_t kNewFileMode = 0644;

// Temporary files are named "." + the file's name + this marker + kRandomLength
// random letters and digits: a name no person would choose, so the start-up
// tidy can remove such files without ever touching an operator's file.
constexpr char kTemporaryMarker[] = ".inistore-tmp-";
constexpr size_t kRandomLength = 16;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool ReadAll(int fd, off_t size, std::string& out) {
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Opens a regular file in `directory`, never through a link, never blocking
// on a FIFO or a device.
int OpenRegularAt(int directory, const std::string& name, int flags, struct stat& st) {
  UniqueFd fd(openat(directory, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) return -1;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

std::optional<std::wstring> FindValue(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place) || place.untrusted) return std::nullopt;
  struct stat st;
  UniqueFd fd(OpenRegularAt(place.directory.get(), place.name, O_RDONLY, st));
  std::string raw;
  if (!fd.valid() || !ReadAll(fd.get(), st.st_size, raw)) return std::nullopt;
  return IniDocument(std::move(raw)).Find(section, key);
}

std::string TemporaryPrefix(const std::string& name) { return "." + name + kTemporaryMarker; }

std::string RandomTemporaryName(const std::string& name) {
  std::string temp = TemporaryPrefix(name);
  // The C library's cryptographic generator, buffered in the process: no
  // system call for each name.
  for (size_t i = 0; i < kRandomLength; ++i) temp += kLetters[arc4random_uniform(sizeof kLetters - 1)];
  return temp;
}

bool IsTemporaryOf(std::string_view entry, const std::string& name) {
  const std::string prefix = TemporaryPrefix(name);
  if (entry.size() != prefix.size() + kRandomLength || entry.substr(0, prefix.size()) != prefix) return false;
  return entry.substr(prefix.size()).find_first_not_of(kLetters) == std::string_view::npos;
}

// Gives an unnamed file a fresh, unpredictable temporary name.
bool LinkUnnamed(int fd, int directory, const std::string& name, std::string& temp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = RandomTemporaryName(name);
    if (linkat(AT_FDCWD, self.c_str(), directory, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  temp.clear();
  return false;
}

int CreateNamed(int directory, const std::string& name, std::string& temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = RandomTemporaryName(name);
    const int fd = openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  temp.clear();
  return -1;
}

// What the file held before a write, and who owns it.
struct OldFile {
  bool exists = false;
  std::string content;
  mode_t mode = kNewFileMode;
  uid_t owner = 0;
  gid_t group = 0;
};

// Writes `content` to a new file in the directory, flushes it and renames it
// over `name`, so a reader sees either the old file or the new one. With
// `unnamed`, the new file has no name until it is flushed, so a writer killed
// while writing or flushing leaves nothing behind; it is named only for the
// moment between linking and renaming. That needs O_TMPFILE and /proc;
// without them the caller tries again with a named temporary file.
bool ReplaceFile(int directory, const std::string& name, const std::string& content, const OldFile& old,
                 bool unnamed) {
  std::string temp;
  UniqueFd fd(unnamed ? openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                      : CreateNamed(directory, name, temp));
  if (!fd.valid()) return false;
  // The old file's owner is kept where the writer may give it (as root).
  if (old.exists && (old.owner != geteuid() || old.group != getegid())) {
    [[maybe_unused]] const int ignored = fchown(fd.get(), old.owner, old.group);
  }
  bool ok = WriteAllAt(fd.get(), content, 0) && fchmod(fd.get(), old.mode) == 0 && fdatasync(fd.get()) == 0;
  if (ok && unnamed) ok = LinkUnnamed(fd.get(), directory, name, temp);
  ok = close(fd.Release()) == 0 && ok;
  if (!ok || renameat(directory, temp.c_str(), directory, name.c_str()) != 0) {
    const int saved = errno;
    if (!temp.empty()) unlinkat(directory, temp.c_str(), 0);
    errno = saved;
    return false;
  }
  return true;
}

// Rewrites the file through its descriptor, for when no new file can be made
// beside it: only the bytes from the first one that changes, then the new
// length, then a flush. Cut short, the file may hold a mix of old and new.
bool RewriteInPlace(int fd, const std::string& old, const std::string& content) {
  const size_t first = static_cast<size_t>(
      std::mismatch(old.begin(), old.begin() + static_cast<ptrdiff_t>(std::min(old.size(), content.size())),
                    content.begin())
          .first -
      old.begin());
  if (!WriteAllAt(fd, std::string_view(content).substr(first), static_cast<off_t>(first))) return false;
  if (content.size() < old.size() && ftruncate(fd, static_cast<off_t>(content.size())) != 0) return false;
  return fdatasync(fd) == 0;
}

}  // namespace

void IniRemoveTemporaries(const std::wstring& path) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place)) return;
  DIR* directory = fdopendir(openat(place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    if (!IsTemporaryOf(entry->d_name, place.name)) continue;
    // Only a plain file of this writer's own, never a link, directory or
    // someone else's file of that name.
    struct stat st;
    if (fstatat(dirfd(directory), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid()) {
      unlinkat(dirfd(directory), entry->d_name, 0);
    }
  }
  closedir(directory);
}

std::wstring IniReadString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue, size_t capacity) {
  std::wstring value(FindValue(path, section, key).value_or(std::wstring(defaultValue)));
  const size_t limit = capacity == 0 ? 0 : capacity - 1;
  if (value.size() > limit) value.resize(limit);
  return value;
}

int32_t IniReadInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   int32_t defaultValue) {
  const std::optional<std::wstring> value = FindValue(path, section, key);
  return value ? ParseLeadingInt32(*value) : defaultValue;
}

int IniWriteString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place)) return errno;
  const int directory = place.directory.get();

  // The current content. An untrusted link counts as no file: a new file
  // takes its place.
  OldFile old;
  UniqueFd file;
  if (!place.untrusted) {
    struct stat st;
    file.Reset(OpenRegularAt(directory, place.name, O_RDWR, st));
    if (!file.valid() && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
      file.Reset(OpenRegularAt(directory, place.name, O_RDONLY, st));
    }
    if (file.valid()) {
      if (!ReadAll(file.get(), st.st_size, old.content)) return errno;
      old.exists = true;
      old.mode = st.st_mode & 07777;
      old.owner = st.st_uid;
      old.group = st.st_gid;
    } else if (errno != ENOENT) {
      return errno;
    }
  }
  IniDocument document(old.content);
  document.Set(section, key, value);

  if (ReplaceFile(directory, place.name, document.raw(), old, true) ||
      ReplaceFile(directory, place.name, document.raw(), old, false)) {
    return 0;
  }
  const int replaceError = errno;
  // No new file can be made beside it (a directory the writer may not
  // change, a full file system): the file itself, when it may be written.
  if (old.exists && (fcntl(file.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
    return RewriteInPlace(file.get(), old.content, document.raw()) ? 0 : errno;
  }
  return replaceError;
}

}  // namespace platform
