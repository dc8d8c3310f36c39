// The companion record of an INI file that is rewritten in place.
//
// Before a file's bytes are overwritten, the store writes what the file held
// and what it is about to hold into a hidden record beside it, of a fixed
// size (one file system block, so that rewriting it changes no metadata) and
// with a checksum. A power cut can then leave either the record half written
// - and the file as it was - or the file half written - and a complete
// record from which the next start puts it right. The file stays a plain INI
// file that any program can read; the record only ever repairs it.
//
// What a cut in the middle of a rewrite can leave in the file, and what the
// record tells apart from a file that someone changed while the writer was
// stopped:
//  - the old content, the new one, or a mix of the two by 512-byte sectors,
//    at the old or the new length (a shrinking rewrite first overwrites the
//    tail with blanks, then cuts it off);
//  - a destroyed block: bytes that a text file never holds (a NUL, another
//    control character, a broken UTF-8 or UTF-16 sequence), at either length.
// Anything else - another length, another file in its place, readable text
// that no interrupted rewrite gives - is someone's change and is left alone,
// and so is a file that is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kRecordSize = 4096;

// Which file a record belongs to: its inode and its birth time, so that
// another file made in its place later is not taken for it even where it
// gets the same inode number.
struct FileIdentity {
  uint64_t inode = 0;
  uint64_t born = 0;  // nanoseconds since 1970; 0 where the file system keeps none
  bool operator==(const FileIdentity&) const = default;
};

// One rewrite: the file's content before and after it, and the file.
struct IniRecord {
  std::string before;
  std::string after;
  FileIdentity file;
};

// Whether a rewrite from `before` to `after` fits in a record.
bool RecordFits(size_t before, size_t after);

// The record's kRecordSize bytes; the rewrite must fit.
std::string EncodeRecord(const IniRecord& record);
// The record in `bytes`, or nothing when they are not a whole, intact one.
std::optional<IniRecord> DecodeRecord(std::string_view bytes);

// What a file holds while it is rewritten in place from `before` to
// `after`, once the new bytes are written and before a shrinking file is
// cut to its new length: `after`, followed by blanks where `before` was
// longer. Every moment of a rewrite thus reads as the old or the new value.
std::string RewriteImage(const std::string& before, const std::string& after);

// The file as the next start finds it.
struct FileSeen {
  std::string content;
  FileIdentity identity;
};

// Whether the record's rewrite was cut short in `file` (nothing when the
// file is gone), so that the file must be given the record's new content.
// False for a file that holds the new content already, and for one that
// someone changed or replaced.
bool RewriteWasCutShort(const IniRecord& record, const std::optional<FileSeen>& file);

}  // namespace platform
