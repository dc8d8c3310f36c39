// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_record.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/store/ini_document.h"
#include "platform/text/text_codec.h"
#include "platform/text/text_number.h"

namespace platform {
namespace {

// Layout (little-endian): magic; the two contents' lengths; the inode and
// its birth time; the time the write began; the section's and the key's
// lengths; where the window begins and its length in each content; CRC-32s
// of the bytes before and after the window, which both contents share; the
// body's stored length; the two values' lengths; flags (bit 0: the body is
// deflated; bit 1: the file held the key before). Then the body: the old
// and the new window, the section, the key and the two values, one after
// the other; zeros; a CRC-32 of everything before it just before the note.
// The note: the file's modification and change times and its size, the
// record's checksum (so that a note never passes for another record's), and
// a CRC-32 of the note. The earlier layout ("IniRec2": a 48-byte header,
// then both contents whole, never deflated) is read too.
constexpr char kMagic[8] = {'I', 'n', 'i', 'R', 'e', 'c', '3', '\n'};
constexpr char kMagicWhole[8] = {'I', 'n', 'i', 'R', 'e', 'c', '2', '\n'};
constexpr size_t kHeaderSize = 80;
constexpr size_t kWholeHeaderSize = 48;
// What the kernel writes back of a file at a time: a window of whole pages
// holds every byte a cut of the write can touch.
constexpr size_t kPage = 4096;
constexpr unsigned kDeflated = 1, kHadKey = 2;
constexpr size_t kChecksumSize = 4;
constexpr size_t kChecksumAt = kNoteOffset - kChecksumSize;
constexpr size_t kSector = 512;

void PutLe(std::string& out, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetLe(std::string_view in, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}


// Whether `file[from, to)` equals `image` there, the image followed by zeros
// (what a file system block holds beyond the end of its file).
bool SameSpan(std::string_view file, std::string_view image, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (file[i] != (i < image.size() ? image[i] : '\0')) return false;
  }
  return true;
}

// Every run of four bytes in the write's contents, sorted.
std::vector<uint32_t> RunsOf(const std::string (&images)[3]) {
  std::vector<uint32_t> runs;
  for (const std::string& image : images) {
    for (size_t i = 0; i + 4 <= image.size(); ++i) {
      uint32_t run;
      memcpy(&run, image.data() + i, 4);
      runs.push_back(run);
    }
  }
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  return runs;
}

// Whether a sector that matches none of the write's contents was destroyed
// rather than edited: all one byte (zeros, erased flash), or most of its
// runs of four bytes found nowhere in the write's contents, as with
// garbage. An edit, even one that moves lines about, is made of the file's
// own text: its runs are found.
bool IsDestroyed(const std::vector<uint32_t>& runs, const std::string& content, size_t from, size_t to) {
  if (std::all_of(content.begin() + static_cast<ptrdiff_t>(from), content.begin() + static_cast<ptrdiff_t>(to),
                  [&](char c) { return c == content[from]; }) &&
      (content[from] == '\0' || content[from] == '\xFF')) {
    return true;
  }
  size_t missing = 0, all = 0;
  for (size_t i = from; i + 4 <= to; ++i, ++all) {
    uint32_t run;
    memcpy(&run, content.data() + i, 4);
    missing += !std::binary_search(runs.begin(), runs.end(), run);
  }
  return all > 0 && missing * 2 > all;
}

// What a cut in the middle of the record's rewrite can leave, at the old or
// the new length: every sector the old content's, the rewrite image's or the
// new content's (a sector mix), or some of them destroyed besides.
enum class CutShape { kNone, kSectorMix, kDestroyed };

CutShape ShapeOf(const IniRecord& record, const std::string& content) {
  if (content.size() != record.before.size() && content.size() != record.after.size()) return CutShape::kNone;
  const std::string images[] = {record.before, RewriteImage(record.before, record.after), record.after};
  std::vector<uint32_t> runs;  // made at the first sector that matches none
  // The few bytes of a short last sector cannot tell garbage from an edit:
  // they go with the rest of the file.
  constexpr size_t kTooFewToTell = 32;
  CutShape shape = CutShape::kSectorMix;
  for (size_t from = 0; from < content.size(); from += kSector) {
    const size_t to = std::min(content.size(), from + kSector);
    if (std::any_of(std::begin(images), std::end(images),
                    [&](const std::string& image) { return SameSpan(content, image, from, to); })) {
      continue;
    }
    if (runs.empty()) runs = RunsOf(images);
    if (IsDestroyed(runs, content, from, to)) {
      shape = CutShape::kDestroyed;
    } else if (to - from >= kTooFewToTell) {
      return CutShape::kNone;
    }
  }
  return shape;
}

std::optional<std::wstring> ValueOf(const std::string& content, std::string_view section, std::string_view key) {
  return IniDocument(content).Find(Utf8ToWide(section), Utf8ToWide(key));
}

}  // namespace

namespace {

// Where the window of a rewrite from `before` to `after` lies: the pages
// from the first byte that changes; to the end of the page of the last one
// where the length stays, else to the end.
struct Window {
  size_t start = 0, beforeEnd = 0, afterEnd = 0;
};

Window WindowOf(const std::string& before, const std::string& after) {
  const ChangedBytes changed = ChangedBetween(before, after);
  Window window;
  window.start = std::min(changed.first / kPage * kPage, std::min(before.size(), after.size()));
  if (before.size() != after.size()) {
    window.beforeEnd = before.size();
    window.afterEnd = after.size();
  } else {
    window.beforeEnd = window.afterEnd = std::max(window.start, std::min(before.size(), (changed.last + kPage - 1) / kPage * kPage));
  }
  return window;
}

std::optional<std::string> Deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> Inflated(std::string_view packed, size_t size) {
  std::string out(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      got != size) {
    return std::nullopt;
  }
  return out;
}

// A record of the earlier layout: both contents whole.
std::optional<IniRecord> DecodeWhole(std::string_view bytes) {
  const size_t before = GetLe(bytes, 8, 4), after = GetLe(bytes, 12, 4);
  const size_t section = GetLe(bytes, 40, 2), key = GetLe(bytes, 42, 2);
  if (before + after + section + key > kChecksumAt - kWholeHeaderSize) return std::nullopt;
  IniRecord record;
  size_t at = kWholeHeaderSize;
  const auto take = [&](size_t size) {
    const std::string_view part = bytes.substr(at, size);
    at += size;
    return std::string(part);
  };
  record.before = take(before);
  record.after = take(after);
  record.section = take(section);
  record.key = take(key);
  return record;
}

}  // namespace

ChangedBytes ChangedBetween(const std::string& before, const std::string& image) {
  const size_t common = std::min(before.size(), image.size());
  size_t first = 0;
  while (first < common && before[first] == image[first]) ++first;
  if (before.size() != image.size()) return {first, std::max(before.size(), image.size())};
  size_t last = common;
  while (last > first && before[last - 1] == image[last - 1]) --last;
  return {first, last};
}

std::optional<std::string> EncodeRecord(const IniRecord& record) {
  const Window window = WindowOf(record.before, record.after);
  const std::optional<std::wstring> last = ValueOf(record.before, record.section, record.key);
  const std::string lastValue = WideToUtf8(last.value_or(L""));
  const std::string nextValue = WideToUtf8(ValueOf(record.after, record.section, record.key).value_or(L""));
  if (record.section.size() > 0xFFFF || record.key.size() > 0xFFFF || lastValue.size() > 0xFFFF ||
      nextValue.size() > 0xFFFF || record.before.size() > 0xFFFFFFFF || record.after.size() > 0xFFFFFFFF) {
    return std::nullopt;
  }
  const std::string body = record.before.substr(window.start, window.beforeEnd - window.start) +
                           record.after.substr(window.start, window.afterEnd - window.start) + record.section +
                           record.key + lastValue + nextValue;
  unsigned flags = last ? kHadKey : 0;
  std::string stored = body;
  if (stored.size() > kChecksumAt - kHeaderSize) {
    const std::optional<std::string> packed = Deflated(body);
    if (!packed || packed->size() > kChecksumAt - kHeaderSize) return std::nullopt;
    stored = *packed;
    flags |= kDeflated;
  }
  std::string out(kRecordSize, '\0');
  memcpy(out.data(), kMagic, sizeof kMagic);
  PutLe(out, 8, record.before.size(), 4);
  PutLe(out, 12, record.after.size(), 4);
  PutLe(out, 16, record.file.inode, 8);
  PutLe(out, 24, record.file.born, 8);
  PutLe(out, 32, static_cast<uint64_t>(record.began), 8);
  PutLe(out, 40, record.section.size(), 2);
  PutLe(out, 42, record.key.size(), 2);
  PutLe(out, 44, window.start, 4);
  PutLe(out, 48, window.beforeEnd - window.start, 4);
  PutLe(out, 52, window.afterEnd - window.start, 4);
  PutLe(out, 56, Checksum(std::string_view(record.before).substr(0, window.start)), 4);
  PutLe(out, 60, Checksum(std::string_view(record.before).substr(window.beforeEnd)), 4);
  PutLe(out, 64, stored.size(), 4);
  PutLe(out, 68, lastValue.size(), 2);
  PutLe(out, 70, nextValue.size(), 2);
  PutLe(out, 72, flags, 1);
  out.replace(kHeaderSize, stored.size(), stored);
  PutLe(out, kChecksumAt, Checksum(std::string_view(out).substr(0, kChecksumAt)), 4);
  return out;
}

std::optional<IniRecord> DecodeRecord(std::string_view bytes, std::string_view file) {
  if (bytes.size() != kRecordSize || GetLe(bytes, kChecksumAt, 4) != Checksum(bytes.substr(0, kChecksumAt))) {
    return std::nullopt;
  }
  std::optional<IniRecord> decoded;
  if (memcmp(bytes.data(), kMagicWhole, sizeof kMagicWhole) == 0) {
    decoded = DecodeWhole(bytes);
  } else if (memcmp(bytes.data(), kMagic, sizeof kMagic) == 0) {
    const size_t beforeSize = GetLe(bytes, 8, 4), afterSize = GetLe(bytes, 12, 4);
    const size_t section = GetLe(bytes, 40, 2), key = GetLe(bytes, 42, 2);
    const size_t start = GetLe(bytes, 44, 4), beforeWindow = GetLe(bytes, 48, 4), afterWindow = GetLe(bytes, 52, 4);
    const size_t stored = GetLe(bytes, 64, 4), lastValue = GetLe(bytes, 68, 2), nextValue = GetLe(bytes, 70, 2);
    const unsigned flags = static_cast<unsigned>(GetLe(bytes, 72, 1));
    const size_t shared = beforeSize - std::min(beforeSize, start + beforeWindow);
    if (stored > kChecksumAt - kHeaderSize || start + beforeWindow > beforeSize ||
        start + afterWindow + shared != afterSize) {
      return std::nullopt;
    }
    const size_t bodySize = beforeWindow + afterWindow + section + key + lastValue + nextValue;
    const std::string_view storedBody = bytes.substr(kHeaderSize, stored);
    const std::optional<std::string> body =
        (flags & kDeflated) ? Inflated(storedBody, bodySize)
                            : (stored == bodySize ? std::optional<std::string>(storedBody) : std::nullopt);
    if (!body) return std::nullopt;
    IniRecord record;
    size_t at = 0;
    const auto take = [&](size_t size) {
      std::string part = body->substr(at, size);
      at += size;
      return part;
    };
    record.before = take(beforeWindow);
    record.after = take(afterWindow);
    record.section = take(section);
    record.key = take(key);
    record.lastValue = take(lastValue);
    record.nextValue = take(nextValue);
    record.hadKey = (flags & kHadKey) != 0;
    // The contents rebuilt from the bytes the file shares with both, where
    // they are still the write's.
    if (file.size() >= start + shared) {
      const std::string_view head = file.substr(0, start), tail = file.substr(file.size() - shared);
      if (Checksum(head) == GetLe(bytes, 56, 4) && Checksum(tail) == GetLe(bytes, 60, 4)) {
        record.before = std::string(head) + record.before + std::string(tail);
        record.after = std::string(head) + record.after + std::string(tail);
      } else {
        record.whole = false;
      }
    } else {
      record.whole = false;
    }
    decoded = std::move(record);
  }
  if (!decoded) return std::nullopt;
  decoded->file = {GetLe(bytes, 16, 8), GetLe(bytes, 24, 8)};
  decoded->began = static_cast<int64_t>(GetLe(bytes, 32, 8));
  if (memcmp(bytes.data(), kMagicWhole, sizeof kMagicWhole) == 0) {
    const std::optional<std::wstring> last = ValueOf(decoded->before, decoded->section, decoded->key);
    decoded->hadKey = last.has_value();
    decoded->lastValue = WideToUtf8(last.value_or(L""));
    decoded->nextValue = WideToUtf8(ValueOf(decoded->after, decoded->section, decoded->key).value_or(L""));
  }
  return decoded;
}

std::string EncodeNote(std::string_view recordBytes, const FileTimes& times) {
  std::string note(kNoteSize, '\0');
  PutLe(note, 0, static_cast<uint64_t>(times.modified), 8);
  PutLe(note, 8, static_cast<uint64_t>(times.changed), 8);
  PutLe(note, 16, times.size, 8);
  note.replace(24, 4, recordBytes.substr(kChecksumAt, 4));
  PutLe(note, 28, Checksum(std::string_view(note).substr(0, 28)), 4);
  return note;
}

std::optional<FileTimes> DecodeNote(std::string_view recordBytes) {
  if (recordBytes.size() != kRecordSize) return std::nullopt;
  const std::string_view note = recordBytes.substr(kNoteOffset);
  if (note.substr(24, 4) != recordBytes.substr(kChecksumAt, 4) || GetLe(note, 28, 4) != Checksum(note.substr(0, 28))) {
    return std::nullopt;
  }
  return FileTimes{static_cast<int64_t>(GetLe(note, 0, 8)), static_cast<int64_t>(GetLe(note, 8, 8)),
                   GetLe(note, 16, 8)};
}

std::string RewriteImage(const std::string& before, const std::string& after) {
  std::string image = after;
  if (image.size() >= before.size()) return image;
  // Blanks in the file's own encoding, so that the file reads the same
  // throughout.
  using Encoding = IniDocument::Encoding;
  const Encoding encoding = IniDocument(after).encoding();
  while (image.size() < before.size()) {
    const bool high = encoding != Encoding::kUtf8 && (image.size() % 2 == 1) == (encoding == Encoding::kUtf16Le);
    image += high ? '\0' : ' ';
  }
  return image;
}

namespace {

// The number a value reads as, by the rule every reader of the store
// follows (see IniDocument::FindNumber).
std::optional<int64_t> NumberOfValue(const std::optional<std::wstring>& value) {
  if (!value) return std::nullopt;
  const LeadingNumber number = ParseLeadingNumber(*value);
  return number.digits ? std::optional<int64_t>(number.value) : std::nullopt;
}

// The number the file's value reads as, where it holds one.
std::optional<int64_t> NumberIn(const std::string& content, std::string_view section, std::string_view key) {
  const ProfileNumber number = IniDocument(content).FindNumber(Utf8ToWide(section), Utf8ToWide(key), 0);
  return number.Readable() ? std::optional<int64_t>(number.value) : std::nullopt;
}

// The key's value the write set, and the one it replaced (nothing where
// the file held no such key).
std::wstring NextValue(const IniRecord& record) {
  return record.whole ? ValueOf(record.after, record.section, record.key).value_or(L"")
                      : Utf8ToWide(record.nextValue);
}
std::optional<std::wstring> LastValue(const IniRecord& record) {
  if (record.whole) return ValueOf(record.before, record.section, record.key);
  return record.hadKey ? std::optional<std::wstring>(Utf8ToWide(record.lastValue)) : std::nullopt;
}

// Whether `number` lies behind the older of the write's two numbers, where
// the write's own step counts forward: after a step back (the reset after
// 65535, or past the 32-bit range) every number but the two is taken as
// behind, since it cannot be told from an older one.
bool Behind(const IniRecord& record, int64_t number) {
  const std::optional<int64_t> next = NumberOfValue(NextValue(record));
  const std::optional<int64_t> last = NumberOfValue(LastValue(record));
  if (!next) return false;
  if (number == *next || (last && number == *last)) return false;
  if (last && *next < *last) return true;
  return number < (last ? *last : *next);
}

}  // namespace

bool HoldsNumber(const std::string& content, std::string_view section, std::string_view key) {
  return NumberIn(content, section, key).has_value();
}

RecoveryAction JudgeRecovery(const IniRecord& record, const std::optional<FileTimes>& note,
                             const std::optional<FileSeen>& file) {
  if (!file) return RecoveryAction::kGone;
  const bool sameFile = file->identity == record.file;
  if (sameFile && record.whole && (file->content == record.after || file->content == record.before)) {
    return RecoveryAction::kNothing;
  }
  const std::optional<int64_t> number = NumberIn(file->content, record.section, record.key);
  if (!NumberOfValue(NextValue(record))) {
    // A write of something else than a number: only its own cut is put right.
    return sameFile && record.whole && ShapeOf(record, file->content) == CutShape::kDestroyed
               ? RecoveryAction::kComplete
               : RecoveryAction::kNothing;
  }
  if (!number) {
    // Whichever way the file was saved: a value that no longer reads takes
    // the record's number back, since its frame was already sent; a key or
    // section someone removed is left so.
    if (sameFile && record.whole && ShapeOf(record, file->content) != CutShape::kNone) {
      return RecoveryAction::kComplete;
    }
    return ValueOf(file->content, record.section, record.key) ? RecoveryAction::kRestore : RecoveryAction::kNoNumber;
  }
  if (!sameFile) return RecoveryAction::kReplaced;
  // Bytes outside the pages the write changed are no longer the write's:
  // someone else's change.
  if (!record.whole) return RecoveryAction::kKeep;
  if (note) return RecoveryAction::kKeep;
  // Completed on proof that nobody wrote the file after the write began: its
  // times no later than the write's, and its bytes a sector mix of the
  // write's.
  const int64_t latest = record.began + std::chrono::nanoseconds(kCutWriteSlack).count();
  const bool untouched = file->times.modified <= latest && file->times.changed <= latest;
  const CutShape shape = ShapeOf(record, file->content);
  if (shape == CutShape::kSectorMix && untouched) return RecoveryAction::kComplete;
  // Destroyed sectors are never anyone's edit; nor is a number behind both
  // of the write's in a sector mix.
  if (shape == CutShape::kDestroyed || (shape == CutShape::kSectorMix && Behind(record, *number))) {
    return RecoveryAction::kComplete;
  }
  return RecoveryAction::kKeep;
}

std::string RestoredContent(const IniRecord& record, const std::string& file) {
  IniDocument document(file);
  document.Set(Utf8ToWide(record.section), Utf8ToWide(record.key), NextValue(record));
  return document.raw();
}

}  // namespace platform
