#include "platform/ini_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/ini_document.h"
#include "platform/text_codec.h"
#include "platform/text_number.h"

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool ReadAll(int fd, off_t size, std::string& out) {
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Opens a regular file for reading. Never blocks on a FIFO or device.
int OpenRegular(const std::string& path, int extraFlags, struct stat& st) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<std::wstring> FindValue(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  struct stat st;
  Fd fd(OpenRegular(WideToUtf8(path), 0, st));
  std::string raw;
  if (fd.get() < 0 || !ReadAll(fd.get(), st.st_size, raw)) return std::nullopt;
  return IniDocument(std::move(raw)).Find(section, key);
}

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

std::string TemporaryPrefix(const std::string& name) { return "." + name + kTemporaryMarker; }

// "<dir>/.<name>.inistore-tmp-<random>": a fresh, unpredictable temporary name.
std::string RandomTemporaryName(const std::string& path) {
  std::string temp = DirectoryOf(path) + "/" + TemporaryPrefix(BaseOf(path));
  // The C library's cryptographic generator, buffered in the process: no
  // system call for each name.
  for (size_t i = 0; i < kRandomLength; ++i) temp += kLetters[arc4random_uniform(sizeof kLetters - 1)];
  return temp;
}

bool IsTemporaryOf(std::string_view entry, const std::string& base) {
  const std::string prefix = TemporaryPrefix(base);
  if (entry.size() != prefix.size() + kRandomLength || entry.substr(0, prefix.size()) != prefix) return false;
  return entry.substr(prefix.size()).find_first_not_of(kLetters) == std::string_view::npos;
}

// Gives an unnamed file a fresh, unpredictable temporary name.
bool LinkUnnamed(int fd, const std::string& path, std::string& temp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = RandomTemporaryName(path);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  temp.clear();
  return false;
}

int CreateNamed(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = RandomTemporaryName(path);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  temp.clear();
  return -1;
}

// Writes `content` to a new file in the file's directory, flushes it and
// renames it over the file. With `unnamed`, the new file has no name until it
// is flushed, so a writer killed while writing or flushing leaves nothing
// behind; it is named only for the moment between linking and renaming. That
// needs O_TMPFILE and /proc; without them the caller tries again with a
// named temporary file.
bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode, bool unnamed) {
  std::string temp;
  int raw;
  if (unnamed) {
    raw = open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } else {
    raw = CreateNamed(path, temp);
  }
  if (raw < 0) return false;
  Fd fd(raw);
  bool ok = WriteAll(fd.get(), content) && fchmod(fd.get(), mode) == 0 && fdatasync(fd.get()) == 0;
  if (ok && unnamed) ok = LinkUnnamed(fd.get(), path, temp);
  ok = close(fd.release()) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    if (!temp.empty()) unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

void IniRemoveTemporaries(const std::wstring& widePath) {
  const std::string path = WideToUtf8(widePath);
  const std::string base = BaseOf(path);
  DIR* directory = opendir(DirectoryOf(path).c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    if (!IsTemporaryOf(entry->d_name, base)) continue;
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

bool IniWriteString(const std::wstring& widePath, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value) {
  const std::string path = WideToUtf8(widePath);

  // The current content, never read through a symbolic link: a link in the
  // file's place is replaced by a fresh file.
  std::string raw;
  mode_t mode = kNewFileMode;
  struct stat st;
  {
    Fd old(OpenRegular(path, O_NOFOLLOW, st));
    if (old.get() >= 0) {
      if (!ReadAll(old.get(), st.st_size, raw)) return false;
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT && errno != ELOOP) {
      return false;
    }
  }
  IniDocument document(std::move(raw));
  document.Set(section, key, value);

  return ReplaceFile(path, document.raw(), mode, true) || ReplaceFile(path, document.raw(), mode, false);
}

}  // namespace platform
