// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/store/file_lock.h"
#include "platform/store/file_place.h"
#include "platform/store/ini_document.h"
#include "platform/store/ini_record.h"
#include "platform/store/unique_fd.h"
#include "platform/text/text_codec.h"
#include "platform/text/text_number.h"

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
// The companion record of a file rewritten in place: "." + name + this.
constexpr char kRecordMarker[] = ".inistore-record";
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

// Opens a regular file in `directory` (see OpenPlainAt) no larger than an
// INI file of ours.
int OpenRegularAt(int directory, const std::string& name, int flags, struct stat& st) {
  UniqueFd fd(OpenPlainAt(directory, name, flags, st));
  if (fd.valid() && st.st_size > kMaxFileSize) {
    fd.Reset();
    errno = EINVAL;
  }
  return fd.Release();
}

// The bytes of the file the path names; nothing when there is no file (an
// untrusted link counts as none) or, with `problem` saying why, when there
// is one that cannot be read.
std::optional<std::string> ReadContent(const std::wstring& path, std::string& problem) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place)) {
    if (errno != ENOENT) problem = strerror(errno);
    return std::nullopt;
  }
  if (place.untrusted) return std::nullopt;
  struct stat st;
  UniqueFd fd(OpenRegularAt(place.directory.get(), place.name, O_RDONLY, st));
  if (!fd.valid()) {
    // Anything but a plain file, or one too large for an INI file of ours.
    if (errno != ENOENT) problem = errno == EINVAL ? "not a plain file of at most 64 MiB" : strerror(errno);
    return std::nullopt;
  }
  std::string raw;
  if (!ReadAll(fd.get(), st.st_size, raw)) {
    problem = strerror(errno);
    return std::nullopt;
  }
  return raw;
}

std::optional<std::wstring> FindValue(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  std::string problem;
  const std::optional<std::string> raw = ReadContent(path, problem);
  if (!raw) return std::nullopt;
  return IniDocument(*raw).Find(section, key);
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

// Whether `entry` is a temporary file of the store's earlier versions,
// ".<name>." and six random letters and digits, which a writer killed
// between naming and renaming it left. Such a name is one a person may also
// choose (".seq.ini.backup", ".seq.ini.old123", ".seq.ini.Backup"), so only
// random-looking ones count: an upper-case letter, and not a word in one
// case or with one capital first. About 1 in 20 random names is not taken;
// it is said, and left.
enum class EarlierTemporary { kNo, kYes, kMaybe };

EarlierTemporary EarlierTemporaryOf(std::string_view entry, const std::string& name) {
  constexpr size_t kEarlierRandomLength = 6;
  const std::string prefix = "." + name + ".";
  if (entry.size() != prefix.size() + kEarlierRandomLength || entry.substr(0, prefix.size()) != prefix) {
    return EarlierTemporary::kNo;
  }
  const std::string_view random = entry.substr(prefix.size());
  if (random.find_first_not_of(kLetters) != std::string_view::npos) return EarlierTemporary::kNo;
  const auto count = [&](char from, char to) {
    return std::count_if(random.begin(), random.end(), [&](char c) { return c >= from && c <= to; });
  };
  const auto upper = count('A', 'Z');
  const bool capitalized = upper == 1 && random[0] >= 'A' && random[0] <= 'Z' &&
                           count('a', 'z') == static_cast<ptrdiff_t>(kEarlierRandomLength) - 1;
  return upper == 0 || upper == static_cast<ptrdiff_t>(kEarlierRandomLength) || capitalized
             ? EarlierTemporary::kMaybe
             : EarlierTemporary::kYes;
}

// Removes the temporary files of `name` that writers killed between naming
// a new file and renaming it left behind: only plain files of this writer's
// own with a single name, never a link, a directory or someone else's file
// of such a name. Those of earlier versions are removed only where their
// name is random-looking (see EarlierTemporaryOf) and their content is empty
// or a sequence file's, a number under `section` and `key`: at worst a stale
// copy of the file. What it did or left with such a name is said.
std::string RemoveTemporaries(int directory, const std::string& name, std::string_view section,
                              std::string_view key) {
  DIR* listing = fdopendir(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return "";
  std::string said;
  const auto say = [&](const std::string& line) { said += (said.empty() ? "" : "; ") + line; };
  while (const dirent* entry = readdir(listing)) {
    const EarlierTemporary earlier = EarlierTemporaryOf(entry->d_name, name);
    if (!IsTemporaryOf(entry->d_name, name) && earlier == EarlierTemporary::kNo) continue;
    struct stat st;
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_nlink != 1) {
      continue;
    }
    if (earlier != EarlierTemporary::kNo) {
      struct stat opened;
      UniqueFd fd(OpenRegularAt(dirfd(listing), entry->d_name, O_RDONLY, opened));
      std::string content;
      if (!fd.valid() || !ReadAll(fd.get(), opened.st_size, content) ||
          !(content.empty() || HoldsNumber(content, section, key))) {
        continue;
      }
      if (earlier == EarlierTemporary::kMaybe) {
        say(std::string("left ") + entry->d_name + ", which may be an earlier version's temporary file or someone's");
        continue;
      }
      say(std::string("removed ") + entry->d_name + ", an earlier version's temporary file");
    }
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
  return said;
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
  bool writable = false;  // open for writing in place
  std::string content;
  mode_t mode = kNewFileMode;
  uid_t owner = 0;
  gid_t group = 0;
  FileIdentity identity;
};

int64_t Nanoseconds(const struct statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The file's inode, birth time (where the file system keeps one), times
// and size, with nanoseconds.
bool StampOf(int fd, FileIdentity& identity, FileTimes& times) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_MTIME | STATX_CTIME | STATX_SIZE, &st) != 0) {
    return false;
  }
  identity = {st.stx_ino, (st.stx_mask & STATX_BTIME) ? static_cast<uint64_t>(Nanoseconds(st.stx_btime)) : 0};
  times = {Nanoseconds(st.stx_mtime), Nanoseconds(st.stx_ctime), st.stx_size};
  return true;
}

FileIdentity IdentityOf(int fd) {
  FileIdentity identity;
  FileTimes times;
  StampOf(fd, identity, times);
  return identity;
}

int64_t WallClockNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Makes the directory's entries durable: a renamed or new name survives a
// power cut once this returns.
void SyncDirectory(int directory) {
  UniqueFd fd(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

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
  // A claim of the file goes with the new one, claimed before it is in place.
  UniqueFd claim(ClaimNewFile(directory, name, fd.get()));
  ok = close(fd.Release()) == 0 && ok;
  if (!ok || renameat(directory, temp.c_str(), directory, name.c_str()) != 0) {
    const int saved = errno;
    if (!temp.empty()) unlinkat(directory, temp.c_str(), 0);
    errno = saved;
    return false;
  }
  ClaimPlaced(directory, name, std::move(claim));
  SyncDirectory(directory);
  return true;
}

bool Replace(int directory, const std::string& name, const std::string& content, const OldFile& old) {
  return ReplaceFile(directory, name, content, old, true) || ReplaceFile(directory, name, content, old, false);
}

// Rewrites the file through its descriptor: only the bytes from the first
// one that changes to the last, then the new length, then a flush. A shrinking file is
// first overwritten with blanks where its tail was, so that each moment of
// the rewrite reads as the old or the new value.
bool RewriteInPlace(int fd, const std::string& old, const std::string& content) {
  const std::string image = RewriteImage(old, content);
  const ChangedBytes changed = ChangedBetween(old, image);
  if (!WriteAllAt(fd, std::string_view(image).substr(changed.first, changed.last - changed.first),
                  static_cast<off_t>(changed.first))) {
    return false;
  }
  if (content.size() < old.size() && ftruncate(fd, static_cast<off_t>(content.size())) != 0) return false;
  return fdatasync(fd) == 0;
}

std::string RecordName(const std::string& name) { return "." + name + kRecordMarker; }

// The file's companion record, open for writing: only a plain file of the
// writer's own, never through a link. With `create`, a missing one is made,
// and one that the writer may not use (another user's, say) is replaced by
// one of its own; `fresh` tells that its size and name are not yet durable.
UniqueFd OpenRecord(int directory, const std::string& name, bool create, bool& fresh) {
  const std::string recordName = RecordName(name);
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  UniqueFd fd(openat(directory, recordName.c_str(), flags));
  const bool missing = !fd.valid() && errno == ENOENT;
  struct stat st;
  if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    fresh = st.st_size != static_cast<off_t>(kRecordSize);
    return fd;
  }
  fresh = true;
  if (!create) return UniqueFd();
  if (missing) return UniqueFd(openat(directory, recordName.c_str(), flags | O_CREAT | O_EXCL, 0600));
  std::string temp;
  UniqueFd made(CreateNamed(directory, name, temp));
  if (made.valid() && renameat(directory, temp.c_str(), directory, recordName.c_str()) != 0) {
    unlinkat(directory, temp.c_str(), 0);
    return UniqueFd();
  }
  return made;
}

enum class RecordedRewrite { kDone, kNoRecord, kFailed, kChanged };

// Whether the file still holds `content`, read anew.
bool StillHolds(int fd, const std::string& content) {
  struct stat st;
  std::string now;
  return fstat(fd, &st) == 0 && ReadAll(fd, st.st_size, now) && now == content;
}

// What one write sets, for its record. A repair names the content the
// interrupted write began from, so that a cut of the repair is judged
// against that write's two contents, never against what the first cut left.
struct WriteOf {
  std::string section;
  std::string key;
  const std::string* lastContent = nullptr;  // the record's old content; the file's where none
};

constexpr size_t kSectorSize = 512;

// Rewrites the file in place after its record. The record reaches the
// device before the file's first byte is written: a power cut then spoils
// at most one of the two. When the file keeps its length and the write
// changes one sector only, the file's flush makes both durable: a device
// that keeps the file's sector and loses the record's leaves the old or the
// new number. Otherwise the record is flushed first: the new length reaches
// the device with the journal, apart from the bytes, and of two sectors a
// device's cache may keep the one and lose the other, a number of neither
// write that the record must be there to put right. Right
// before the file's bytes are written, the file is read anew: when someone
// changed it since it was read, nothing is written (kChanged). Once the
// file is flushed, the record's note tells how the write left it; the next
// write's record takes the note to the device.
RecordedRewrite RewriteWithRecord(int directory, const std::string& name, int file, const OldFile& old,
                                  const std::string& content, const WriteOf& what) {
  const std::optional<std::string> encoded =
      EncodeRecord({what.lastContent != nullptr ? *what.lastContent : old.content, content, old.identity,
                    what.section, what.key, WallClockNow()});
  if (!encoded) return RecordedRewrite::kNoRecord;
  const std::string& bytes = *encoded;
  bool fresh = false;
  UniqueFd record(OpenRecord(directory, name, true, fresh));
  if (!record.valid()) return RecordedRewrite::kNoRecord;
  if ((fresh && ftruncate(record.get(), static_cast<off_t>(kRecordSize)) != 0) ||
      !WriteAllAt(record.get(), bytes, 0)) {
    return RecordedRewrite::kNoRecord;
  }
  if (fresh) {
    if (fdatasync(record.get()) != 0) return RecordedRewrite::kNoRecord;
    SyncDirectory(directory);
  } else if (const ChangedBytes changed = ChangedBetween(old.content, content);
             content.size() == old.content.size() && changed.first / kSectorSize == (changed.last - 1) / kSectorSize) {
    if (sync_file_range(record.get(), 0, 0,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return RecordedRewrite::kFailed;
    }
  } else if (fdatasync(record.get()) != 0) {
    return RecordedRewrite::kFailed;
  }
  if (!StillHolds(file, old.content)) return RecordedRewrite::kChanged;
  if (!RewriteInPlace(file, old.content, content)) return RecordedRewrite::kFailed;
  FileIdentity identity;
  FileTimes times;
  if (StampOf(file, identity, times)) {
    WriteAllAt(record.get(), EncodeNote(bytes, times), static_cast<off_t>(kNoteOffset));
  }
  return RecordedRewrite::kDone;
}

// Writes `content` over the file `old` describes: in place after its record
// where it may be, else as a new file renamed into place, else in place as
// it stands. 0, kChangedMeanwhile, or the errno value.
constexpr int kChangedMeanwhile = -1;

int StoreContent(int directory, const std::string& name, int file, const OldFile& old, const std::string& content,
                 const WriteOf& what) {
  // An existing file is rewritten in place after its record: two blocks and,
  // while its length stays, one flush.
  if (old.writable) {
    switch (RewriteWithRecord(directory, name, file, old, content, what)) {
      case RecordedRewrite::kDone:
        return 0;
      case RecordedRewrite::kChanged:
        return kChangedMeanwhile;
      case RecordedRewrite::kFailed:
        return errno;
      case RecordedRewrite::kNoRecord:
        break;
    }
  }
  if (old.exists && !StillHolds(file, old.content)) return kChangedMeanwhile;
  // A new file, a rewrite too large for the record, or one that may not be
  // written: a new file renamed into place.
  // The record no longer describes the file in this place.
  if (Replace(directory, name, content, old)) {
    unlinkat(directory, RecordName(name).c_str(), 0);
    return 0;
  }
  const int replaceError = errno;
  // No record and no new file can be made beside it (a directory the writer
  // may not change, a full file system): the file itself, as it stands.
  if (old.writable) return RewriteInPlace(file, old.content, content) ? 0 : errno;
  return replaceError;
}

// Opens and reads the file in its place: false with errno when it cannot be
// read; `file` stays closed where there is none (or an untrusted link).
bool ReadOld(const FilePlace& place, UniqueFd& file, OldFile& old) {
  old = OldFile();
  file.Reset();
  if (place.untrusted) return true;
  struct stat st;
  file.Reset(OpenRegularAt(place.directory.get(), place.name, O_RDWR, st));
  old.writable = file.valid();
  if (!file.valid() && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    file.Reset(OpenRegularAt(place.directory.get(), place.name, O_RDONLY, st));
  }
  if (!file.valid()) return errno == ENOENT;
  if (!ReadAll(file.get(), st.st_size, old.content)) return false;
  old.exists = true;
  old.mode = st.st_mode & 07777;
  old.owner = st.st_uid;
  old.group = st.st_gid;
  old.identity = IdentityOf(file.get());
  return true;
}

// How often a write starts again when the file changed under it.
constexpr int kWriteAttempts = 4;

std::string NumberIn(const std::string& content, const IniRecord& record) {
  const std::optional<std::wstring> value =
      IniDocument(content).Find(Utf8ToWide(record.section), Utf8ToWide(record.key));
  return value ? std::to_string(ParseLeadingInt32(*value)) : std::string("none");
}

// Holds the file against its record (see IniRecover).
std::string Repair(const FilePlace& place) {
  const int directory = place.directory.get();
  if (place.untrusted) return "";
  WriteTurn turn;
  if (turn.Take(place) != 0) return "not looked at: another writer holds it";

  bool fresh = false;
  UniqueFd recordFd(OpenRecord(directory, place.name, false, fresh));
  std::string bytes;
  if (!recordFd.valid() || fresh || !ReadAll(recordFd.get(), kRecordSize, bytes)) return "";
  OldFile old;
  UniqueFd file;
  if (!ReadOld(place, file, old)) return std::string("not looked at: ") + strerror(errno);
  const std::optional<IniRecord> record = DecodeRecord(bytes, old.content);
  if (!record) return "";
  std::optional<FileSeen> seen;
  if (old.exists) {
    seen.emplace();
    seen->content = old.content;
    if (!StampOf(file.get(), seen->identity, seen->times)) return std::string("not looked at: ") + strerror(errno);
  }
  const std::string key = record->key;
  const std::string recorded = key + "=" + record->nextValue;
  std::string content;
  std::string done;
  switch (JudgeRecovery(*record, DecodeNote(bytes), seen)) {
    case RecoveryAction::kNothing:
      return "";
    case RecoveryAction::kGone:
      return "missing; left so (its record's last write was " + recorded + ")";
    case RecoveryAction::kReplaced:
      return "replaced by another file since the last write (" + key + "=" + NumberIn(old.content, *record) +
             "); kept as it is";
    case RecoveryAction::kNoNumber:
      return "holds no " + key + " since the last write (" + recorded + "); left as it is, so numbering starts from 0";
    case RecoveryAction::kKeep:
      return "changed after the last write (" + key + "=" + NumberIn(old.content, *record) +
             ", the last write " + recorded + "); kept as it is";
    case RecoveryAction::kComplete:
      content = record->after;
      done = "completed the write a cut interrupted: " + recorded;
      break;
    case RecoveryAction::kRestore:
      content = RestoredContent(*record, old.content);
      done = "its " + key + " no longer read as a number; took back " + recorded + " from its record";
      break;
  }
  if (!old.writable) return "could not be repaired (the file may not be written); left as it is";
  // A completed cut write is recorded as that write again, from its own old
  // content: a cut of the repair leaves what the first cut may have left.
  const std::string* lastContent = content == record->after ? &record->before : nullptr;
  const int error =
      StoreContent(directory, place.name, file.get(), old, content, {record->section, record->key, lastContent});
  if (error == kChangedMeanwhile) return "changed while it was being repaired; left as it is";
  if (error != 0) return "could not be repaired (" + std::string(strerror(error)) + "); left as it is";
  return done;
}

}  // namespace

int IniClaim(const std::wstring& path) {
  FilePlace place;
  const std::string narrow = WideToUtf8(path);
  if (!FindFilePlace(narrow, place)) return errno;
  UniqueFd pathDirectory(open(DirectoryOf(narrow).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pathDirectory.valid()) return errno;
  return ClaimFile(place, pathDirectory.get());
}

std::string IniRecover(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place)) return "";
  const int directory = place.directory.get();
  const std::string tidied = RemoveTemporaries(directory, place.name, WideToUtf8(section), WideToUtf8(key));
  const std::string repaired = Repair(place);
  return tidied.empty() || repaired.empty() ? tidied + repaired : tidied + "; " + repaired;
}
std::wstring IniReadString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue, size_t capacity) {
  std::wstring value(FindValue(path, section, key).value_or(std::wstring(defaultValue)));
  const size_t limit = capacity == 0 ? 0 : capacity - 1;
  if (value.size() > limit) value.resize(limit);
  return value;
}

ProfileNumber IniReadNumber(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                            int32_t defaultValue) {
  ProfileNumber number;
  const std::optional<std::string> raw = ReadContent(path, number.problem);
  if (raw) return IniDocument(*raw).FindNumber(section, key, defaultValue);
  number.read = number.problem.empty() ? NumberRead::kNoFile : NumberRead::kUnreadable;
  number.value = defaultValue;
  return number;
}

size_t IniKeyLine(const std::wstring& path, std::wstring_view section, std::wstring_view key) {
  std::string problem;
  const std::optional<std::string> raw = ReadContent(path, problem);
  return raw ? IniDocument(*raw).LineOf(section, key) : 0;
}

std::string IniResolvedPath(const std::wstring& path) {
  const std::string narrow = WideToUtf8(path);
  char* resolved = realpath(narrow.c_str(), nullptr);
  if (resolved == nullptr) return narrow;
  std::string result(resolved);
  free(resolved);
  return result;
}

int32_t IniReadInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   int32_t defaultValue) {
  return IniReadNumber(path, section, key, defaultValue).value;
}

int IniWriteString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value) {
  FilePlace place;
  if (!FindFilePlace(WideToUtf8(path), place)) return errno;
  const int directory = place.directory.get();
  const WriteOf what{WideToUtf8(section), WideToUtf8(key)};
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // The current content, read in its turn. An untrusted link counts as no
    // file: a new file takes its place.
    WriteTurn turn;
    if (const int error = turn.Take(place); error != 0) return error;
    OldFile old;
    UniqueFd file;
    if (!ReadOld(place, file, old)) return errno;
    if (file.valid() && !turn.Covers(file.get())) continue;  // another file took its place meanwhile
    IniDocument document(old.content);
    document.Set(section, key, value);
    const int result = StoreContent(directory, place.name, file.get(), old, document.raw(), what);
    if (result != kChangedMeanwhile) return result;
  }
  return EAGAIN;
}

}  // namespace platform
