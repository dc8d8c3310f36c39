// SPDX-License-Identifier: Apache-2.0
// The companion record of an INI file that is rewritten in place.
//
// Before a file's bytes are overwritten, the store writes what the file held
// and what it is about to hold into a hidden record beside it, of a fixed
// size (one file system block, so that rewriting it changes no metadata) and
// with a checksum, together with the file's identity, the key the write sets
// and the time the write began. Once the file's new bytes are flushed, a
// short note at the record's end tells how the write left the file (its
// times and size). The note is never flushed: it reaches the device only
// when the kernel writes the record back on its own, some 30 s after the
// write, so while the sender writes every 2 s the next write's record
// replaces it first, and after a power cut the last write has no note; the
// note guards edits made once the sender has stopped, and the times' window
// (kCutWriteSlack) the rest. The file stays a plain INI file that any
// program can read; the record only ever repairs it.
//
// At the next start the record repairs the file only on proof that the file
// is the store's own interrupted write (see JudgeRecovery), in any encoding,
// since the proof compares bytes and never decodes text. A cut may leave, in
// each 512-byte sector the write changes, the old bytes, the new ones, zeros
// or garbage, at the old length or the new; the file "could be a cut" when
// it is such a mix. (A rewrite in place leaves the file at one of the two
// lengths: a file shorter than both is someone's.)
//  - the file holds a readable number for the record's key and is the same
//    file (inode and, where the file system keeps one, birth time), and the
//    write was never noted complete: it is completed when it could be a cut
//    and either has a destroyed sector (all zeros or erased flash, or most
//    runs of four bytes found nowhere in the write's contents: never an edit) or its
//    number lies behind both of the write's (the write's own step, the
//    reset after 65535 included, counting forward), whatever its times; or
//    when it is, sector by sector, a mix of the record's old and new bytes
//    and its change and modification times are no later than kCutWriteSlack
//    after the write began. Anything else is someone's change and stays
//    exactly as it is.
//  - the file holds no readable number for the key: where it is the same
//    file and could be a cut, it is given the record's new content; else,
//    however it was saved, a key whose value no longer reads gets the
//    record's new number, since its frame was already sent, and a file whose
//    key or section is gone is left as it is (numbering starts from 0).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
//
// A record holds only the part of the two contents the rewrite changes, in
// whole 4 KiB pages (what the kernel writes back of the file), compressed,
// with checksums of the bytes before and after it that both contents share;
// a decoded record rebuilds the two contents from the file as it is found.
// Where the file's bytes outside that part no longer match (someone changed
// them), the contents cannot be rebuilt: `whole` is false, `before` and
// `after` are the record's parts alone, and only the key's two values, kept
// beside them, tell the write.
struct IniRecord {
  IniRecord() = default;
  IniRecord(std::string before, std::string after, FileIdentity file, std::string section, std::string key,
            int64_t began)
      : before(std::move(before)),
        after(std::move(after)),
        file(file),
        section(std::move(section)),
        key(std::move(key)),
        began(began) {}

  std::string before;
  std::string after;
  FileIdentity file;
  std::string section;
  std::string key;
  int64_t began = 0;
  bool whole = true;
  // The key's value before and after the write (UTF-8), and whether the
  // file held the key before it; filled by DecodeRecord.
  std::string lastValue, nextValue;
  bool hadKey = false;
};

// How the file stood, by its inode's times and size (nanoseconds since 1970).
struct FileTimes {
  int64_t modified = 0;
  int64_t changed = 0;
  uint64_t size = 0;
  bool operator==(const FileTimes&) const = default;
};

// The record's kRecordSize bytes, without a note; nothing when the rewrite
// does not fit in one.
std::optional<std::string> EncodeRecord(const IniRecord& record);
// The record in `bytes`, its contents rebuilt from `file` (the file's bytes
// as they are found), or nothing when the bytes are not a whole, intact
// record. A record of the earlier layout, which held both contents whole,
// is read too.
std::optional<IniRecord> DecodeRecord(std::string_view bytes, std::string_view file);

// The first and the last byte a rewrite from `before` to `after` changes,
// writing `image` (see RewriteImage): [first, last).
struct ChangedBytes {
  size_t first = 0, last = 0;
};
ChangedBytes ChangedBetween(const std::string& before, const std::string& image);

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
  kRestore,    // the key's value no longer reads: the record's new number is put in it
  kKeep,       // changed by someone after the last write: left as it is
  kNoNumber,   // the key or its section is gone: left as it is
  kGone,       // the file is missing: left so
};

// The rule above. `note` is the record's note, when it has one.
RecoveryAction JudgeRecovery(const IniRecord& record, const std::optional<FileTimes>& note,
                             const std::optional<FileSeen>& file);

// Whether `content` holds a readable number under the key: the rule by which
// IniReadInt reads it (IniDocument::FindNumber), a clamped one included.
bool HoldsNumber(const std::string& content, std::string_view section, std::string_view key);

// For recovery: the content a kRestore puts in place of `file`: the file
// with only the key's value taken from the record.
std::string RestoredContent(const IniRecord& record, const std::string& file);

}  // namespace platform
