// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_record.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/store/ini_document.h"
#include "platform/text/text_codec.h"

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

// Whether `content` is what a cut leaves: at one of the record's lengths,
// every sector either the old content's, the rewrite image's or the new
// content's, or destroyed - most of its bytes found in none of them, not
// even a few bytes to either side, as with garbage, zeros or erased flash;
// the bytes of an edit of a few keystrokes are all found there, moved by at
// most the keystrokes.
bool IsCutOrDestroyed(const IniRecord& record, const std::string& content) {
  if (content.size() != record.before.size() && content.size() != record.after.size()) return false;
  constexpr ptrdiff_t kShift = 2;
  const std::string images[] = {record.before, RewriteImage(record.before, record.after), record.after};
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
  for (size_t from = 0; from < content.size(); from += kSector) {
    const size_t to = std::min(content.size(), from + kSector);
    if (std::none_of(std::begin(images), std::end(images),
                     [&](const std::string& image) { return SameSpan(content, image, from, to); })) {
      size_t missing = 0;
      for (size_t i = from; i < to; ++i) missing += !found(i);
      if (missing * 2 <= to - from) return false;
    }
  }
  return true;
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
  return IniDocument(content).FindNumber(Utf8ToWide(section), Utf8ToWide(key), 0).Readable();
}

RecoveryAction JudgeRecovery(const IniRecord& record, const std::optional<FileTimes>& note,
                             const std::optional<FileSeen>& file) {
  if (!file) return RecoveryAction::kGone;
  const bool readable = HoldsNumber(file->content, record.section, record.key);
  if (file->identity != record.file) return readable ? RecoveryAction::kReplaced : RecoveryAction::kNoNumber;
  if (file->content == record.after || (readable && file->content == record.before)) return RecoveryAction::kNothing;
  if (!readable) return HoldsNumber(record.after, record.section, record.key) ? RecoveryAction::kRestore
                                                                              : RecoveryAction::kNoNumber;
  // A readable file is completed only on proof that nobody wrote it after
  // the write began: never noted complete, its times no later than the
  // write's, and its bytes a sector mix of the write's.
  const int64_t latest = record.began + std::chrono::nanoseconds(kCutWriteSlack).count();
  const bool untouched = !note && file->times.modified <= latest && file->times.changed <= latest;
  return untouched && IsSectorMix(record, file->content) ? RecoveryAction::kComplete : RecoveryAction::kKeep;
}

std::string RestoredContent(const IniRecord& record, const std::string& file) {
  const auto cut = [&](const std::string& content) { return content.compare(0, file.size(), file) == 0; };
  if ((file.size() < std::min(record.before.size(), record.after.size()) &&
       (cut(record.before) || cut(record.after) || cut(RewriteImage(record.before, record.after)))) ||
      IsCutOrDestroyed(record, file)) {
    return record.after;
  }
  IniDocument document(file);
  const std::wstring section = Utf8ToWide(record.section), key = Utf8ToWide(record.key);
  document.Set(section, key, ValueOf(record.after, record.section, record.key).value_or(L""));
  return document.raw();
}

}  // namespace platform
