// SPDX-License-Identifier: Apache-2.0
// The companion record of an INI file that is rewritten in place.
//
// Before a file's bytes are overwritten, the store writes what the file held
// and what it is about to hold into a hidden record beside it, of a fixed
// size (one file system block, so that rewriting it changes no metadata) and
// with a checksum, together with the file's identity, the key the write sets
// and the time the write began. Once the file's new bytes are flushed, a
// short note at the record's end tells how the write left the file (its
// times and size); the note is not flushed by itself, the next write's
// record carries it to the device. The file stays a plain INI file that any
// program can read; the record only ever repairs it.
//
// At the next start the record repairs the file only on proof that the file
// is the store's own interrupted write (see JudgeRecovery), in any encoding,
// since the proof compares bytes and never decodes text:
//  - the file still holds a readable number for the record's key: it is
//    completed only when it is, sector by sector, a mix of the record's old
//    and new bytes at one of their lengths, is the same file (inode and,
//    where the file system keeps one, birth time), the write was never noted
//    complete, and the file's change and modification times are no later
//    than kCutWriteSlack after the write began. Anything else is someone's
//    change and stays exactly as it is.
//  - the file holds no readable number for the key (a destroyed block,
//    garbage, a cut) while it is the same file: the record's new number is
//    taken back, since its frame was already sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kRecordSize = 4096;

// How long after a write began the file's times may still come from that
// write: the record's own flush on a slow device comes between the two. A
// change stamped later is someone else's.
inline constexpr std::chrono::seconds kCutWriteSlack{10};

// Which file a record belongs to: its inode and its birth time, so that
// another file made in its place later is not taken for it even where it
// gets the same inode number.
struct FileIdentity {
  uint64_t inode = 0;
  uint64_t born = 0;  // nanoseconds since 1970; 0 where the file system keeps none
  bool operator==(const FileIdentity&) const = default;
};

// One rewrite: the file's content before and after it, the file, the key
// it sets (UTF-8) and when it began (nanoseconds since 1970).
struct IniRecord {
  std::string before;
  std::string after;
  FileIdentity file;
  std::string section;
  std::string key;
  int64_t began = 0;
};

// How the file stood, by its inode's times and size (nanoseconds since 1970).
struct FileTimes {
  int64_t modified = 0;
  int64_t changed = 0;
  uint64_t size = 0;
  bool operator==(const FileTimes&) const = default;
};

// Whether a rewrite from `before` to `after` of `key` in `section` fits in
// a record.
bool RecordFits(size_t before, size_t after, size_t section = 0, size_t key = 0);

// The record's kRecordSize bytes, without a note; the rewrite must fit.
std::string EncodeRecord(const IniRecord& record);
// The record in `bytes`, or nothing when they are not a whole, intact one.
std::optional<IniRecord> DecodeRecord(std::string_view bytes);

// The note that the record's write completed and left the file as `times`:
// kNoteSize bytes to be written at kNoteOffset over the record `bytes`.
inline constexpr size_t kNoteSize = 32;
inline constexpr size_t kNoteOffset = kRecordSize - kNoteSize;
std::string EncodeNote(std::string_view recordBytes, const FileTimes& times);
// The note in the record `bytes`, when there is an intact one for this record.
std::optional<FileTimes> DecodeNote(std::string_view recordBytes);

// What a file holds while it is rewritten in place from `before` to
// `after`, once the new bytes are written and before a shrinking file is
// cut to its new length: `after`, followed by blanks where `before` was
// longer. Every moment of a rewrite thus reads as the old or the new value.
std::string RewriteImage(const std::string& before, const std::string& after);

// The file as the next start finds it.
struct FileSeen {
  std::string content;
  FileIdentity identity;
  FileTimes times;
};

// What the start-up does with a file and its record.
enum class RecoveryAction {
  kNothing,    // the file is as the last write left it, or as it was before that write began
  kReplaced,   // another file, with a readable number, took its place: left as it is
  kComplete,   // the store's own cut write: given the record's new content
  kRestore,    // no readable number: the record's new number is put back
  kKeep,       // changed by someone after the last write: left as it is
  kNoNumber,   // no readable number, but another file than the record's: left as it is
  kGone,       // the file is missing: left so
};

// The rule above. `note` is the record's note, when it has one.
RecoveryAction JudgeRecovery(const IniRecord& record, const std::optional<FileTimes>& note,
                             const std::optional<FileSeen>& file);

// Whether `content` holds a readable number under the key: the rule by which
// IniReadInt reads it (IniDocument::FindNumber), a clamped one included.
bool HoldsNumber(const std::string& content, std::string_view section, std::string_view key);

// For recovery: the content a kRestore puts in place of `file`. The
// record's whole new content where the file is the start of one of its
// contents, shorter than both (a cut), or, at one of their lengths, holds only their sectors and
// destroyed ones (each differing from all of them in most bytes); else -
// someone's edit - the file with only the key's value taken from the record.
std::string RestoredContent(const IniRecord& record, const std::string& file);

}  // namespace platform
