// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_record.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/store/ini_document.h"
#include "platform/text/text_codec.h"
#include "platform/text/text_number.h"

namespace platform {
namespace {

// Layout: magic, the two content lengths, the inode and its birth time, the
// time the write began, the section's and the key's lengths (little-endian),
// then the two contents, the section and the key one after the other, zeros,
// and a CRC-32 of everything before it just before the note. The note: the
// file's modification and change times and its size, the record's checksum
// (so that a note never passes for another record's), and a CRC-32 of the
// note. A record of the earlier layout (magic "IniRec1") is no record.
constexpr char kMagic[8] = {'I', 'n', 'i', 'R', 'e', 'c', '2', '\n'};
constexpr size_t kHeaderSize = 48;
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

bool IsUtf16(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE'; }

// Whether `file[from, to)` equals `image` there, the image followed by zeros
// (what a file system block holds beyond the end of its file).
bool SameSpan(std::string_view file, std::string_view image, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (file[i] != (i < image.size() ? image[i] : '\0')) return false;
  }
  return true;
}

// Whether every sector of `content` is the old content's, the rewrite's
// image's or the new content's, at the old or the new length: what a cut in
// the middle of the record's rewrite can leave.
bool IsSectorMix(const IniRecord& record, const std::string& content) {
  if (content.size() != record.before.size() && content.size() != record.after.size()) return false;
  const std::string images[] = {record.before, RewriteImage(record.before, record.after), record.after};
  for (size_t from = 0; from < content.size(); from += kSector) {
    const size_t to = std::min(content.size(), from + kSector);
    if (std::none_of(std::begin(images), std::end(images),
                     [&](const std::string& image) { return SameSpan(content, image, from, to); })) {
      return false;
    }
  }
  return true;
}

// Whether a sector that matches none of the write's contents was destroyed
// rather than edited: all one byte (zeros, erased flash), or most of its bytes
// found in none of the contents, not even a few bytes to either side, as with
// garbage; the bytes of an edit of a few keystrokes are all found there,
// moved by at most the keystrokes.
bool IsDestroyed(const std::string (&images)[3], const std::string& content, size_t from, size_t to) {
  if (std::all_of(content.begin() + static_cast<ptrdiff_t>(from), content.begin() + static_cast<ptrdiff_t>(to),
                  [&](char c) { return c == content[from]; }) &&
      (content[from] == '\0' || content[from] == '\xFF')) {
    return true;
  }
  constexpr ptrdiff_t kShift = 2;
  const auto found = [&](size_t i) {
    for (const std::string& image : images) {
      for (ptrdiff_t d = -kShift; d <= kShift; ++d) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(i) + d;
        if (at < 0) continue;
        const char byte = static_cast<size_t>(at) < image.size() ? image[static_cast<size_t>(at)] : '\0';
        if (content[i] == byte) return true;
      }
    }
    return false;
  };
  size_t missing = 0;
  for (size_t i = from; i < to; ++i) missing += !found(i);
  return missing * 2 > to - from;
}

// Whether `content` is what a cut leaves: at one of the record's lengths,
// every sector either the old content's, the rewrite image's or the new
// content's, or destroyed.
bool IsCutOrDestroyed(const IniRecord& record, const std::string& content) {
  if (content.size() != record.before.size() && content.size() != record.after.size()) return false;
  const std::string images[] = {record.before, RewriteImage(record.before, record.after), record.after};
  for (size_t from = 0; from < content.size(); from += kSector) {
    const size_t to = std::min(content.size(), from + kSector);
    if (std::none_of(std::begin(images), std::end(images),
                     [&](const std::string& image) { return SameSpan(content, image, from, to); }) &&
        !IsDestroyed(images, content, from, to)) {
      return false;
    }
  }
  return true;
}

// Whether `content` could be what a cut of the record's write left: the start
// of one of its contents, shorter than both (a file cut short), or a cut or
// destroyed one at one of their lengths.
bool CouldBeCut(const IniRecord& record, const std::string& content) {
  const auto cut = [&](const std::string& whole) { return whole.compare(0, content.size(), content) == 0; };
  return (content.size() < std::min(record.before.size(), record.after.size()) &&
          (cut(record.before) || cut(record.after) || cut(RewriteImage(record.before, record.after)))) ||
         IsCutOrDestroyed(record, content);
}

std::optional<std::wstring> ValueOf(const std::string& content, std::string_view section, std::string_view key) {
  return IniDocument(content).Find(Utf8ToWide(section), Utf8ToWide(key));
}

}  // namespace

bool RecordFits(size_t before, size_t after, size_t section, size_t key) {
  return section <= 0xFFFF && key <= 0xFFFF && before + after + section + key <= kChecksumAt - kHeaderSize;
}

std::string EncodeRecord(const IniRecord& record) {
  std::string out(kRecordSize, '\0');
  memcpy(out.data(), kMagic, sizeof kMagic);
  PutLe(out, 8, record.before.size(), 4);
  PutLe(out, 12, record.after.size(), 4);
  PutLe(out, 16, record.file.inode, 8);
  PutLe(out, 24, record.file.born, 8);
  PutLe(out, 32, static_cast<uint64_t>(record.began), 8);
  PutLe(out, 40, record.section.size(), 2);
  PutLe(out, 42, record.key.size(), 2);
  out.replace(kHeaderSize, 0, record.before + record.after + record.section + record.key);
  out.resize(kRecordSize);
  PutLe(out, kChecksumAt, Checksum(std::string_view(out).substr(0, kChecksumAt)), 4);
  return out;
}

std::optional<IniRecord> DecodeRecord(std::string_view bytes) {
  if (bytes.size() != kRecordSize || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (GetLe(bytes, kChecksumAt, 4) != Checksum(bytes.substr(0, kChecksumAt))) return std::nullopt;
  const size_t before = GetLe(bytes, 8, 4), after = GetLe(bytes, 12, 4);
  const size_t section = GetLe(bytes, 40, 2), key = GetLe(bytes, 42, 2);
  if (!RecordFits(before, after, section, key)) return std::nullopt;
  IniRecord record;
  size_t at = kHeaderSize;
  const auto take = [&](size_t size) {
    const std::string_view part = bytes.substr(at, size);
    at += size;
    return std::string(part);
  };
  record.before = take(before);
  record.after = take(after);
  record.section = take(section);
  record.key = take(key);
  record.file = {GetLe(bytes, 16, 8), GetLe(bytes, 24, 8)};
  record.began = static_cast<int64_t>(GetLe(bytes, 32, 8));
  return record;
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
  const bool utf16 = IsUtf16(after);
  while (image.size() < before.size()) image += (utf16 && image.size() % 2 == 1) ? '\0' : ' ';
  return image;
}

bool HoldsNumber(const std::string& content, std::string_view section, std::string_view key) {
  const std::optional<std::wstring> value = ValueOf(content, section, key);
  if (!value) return false;
  size_t at = value->find_first_not_of(L" \t\n\v\f\r");
  if (at != std::wstring::npos && ((*value)[at] == L'+' || (*value)[at] == L'-')) ++at;
  return at < value->size() && (*value)[at] >= L'0' && (*value)[at] <= L'9';
}

namespace {

// The number the file's value reads as, where it holds one.
std::optional<int64_t> NumberIn(const std::string& content, std::string_view section, std::string_view key) {
  if (!HoldsNumber(content, section, key)) return std::nullopt;
  return ParseLeadingInt32(*ValueOf(content, section, key));
}

// Whether `number` lies behind the older of the write's two numbers, where
// the write's own step counts forward: after a step back (the reset after
// 65535, or past the 32-bit range) every number but the two is taken as
// behind, since it cannot be told from an older one.
bool Behind(const IniRecord& record, int64_t number) {
  const std::optional<int64_t> next = NumberIn(record.after, record.section, record.key);
  const std::optional<int64_t> last = NumberIn(record.before, record.section, record.key);
  if (!next) return false;
  if (number == *next || (last && number == *last)) return false;
  if (last && *next < *last) return true;
  return number < (last ? *last : *next);
}

}  // namespace

RecoveryAction JudgeRecovery(const IniRecord& record, const std::optional<FileTimes>& note,
                             const std::optional<FileSeen>& file) {
  if (!file) return RecoveryAction::kGone;
  const bool sameFile = file->identity == record.file;
  const std::optional<int64_t> number = NumberIn(file->content, record.section, record.key);
  if (!number) {
    // Whichever way the file was saved: a value that no longer reads takes
    // the record's number back, since its frame was already sent; a key or
    // section someone removed is left so.
    if (!HoldsNumber(record.after, record.section, record.key)) return RecoveryAction::kNoNumber;
    if (sameFile && CouldBeCut(record, file->content)) return RecoveryAction::kComplete;
    return ValueOf(file->content, record.section, record.key) ? RecoveryAction::kRestore : RecoveryAction::kNoNumber;
  }
  if (!sameFile) return RecoveryAction::kReplaced;
  if (file->content == record.after || file->content == record.before) return RecoveryAction::kNothing;
  if (note) return RecoveryAction::kKeep;
  // Completed on proof that nobody wrote the file after the write began: its
  // times no later than the write's, and its bytes a sector mix of the
  // write's. A number behind both of the write's, in bytes a cut may have
  // left, is never anyone's edit.
  const int64_t latest = record.began + std::chrono::nanoseconds(kCutWriteSlack).count();
  const bool untouched = file->times.modified <= latest && file->times.changed <= latest;
  if (untouched && IsSectorMix(record, file->content)) return RecoveryAction::kComplete;
  return Behind(record, *number) && IsCutOrDestroyed(record, file->content) ? RecoveryAction::kComplete
                                                                            : RecoveryAction::kKeep;
}

std::string RestoredContent(const IniRecord& record, const std::string& file) {
  IniDocument document(file);
  document.Set(Utf8ToWide(record.section), Utf8ToWide(record.key),
               ValueOf(record.after, record.section, record.key).value_or(L""));
  return document.raw();
}

}  // namespace platform
