// SPDX-License-Identifier: Apache-2.0
// Room platform/store/: the durable INI store. Uses platform/text and the
// platform interface's profile_number.h.
//
// The INI store the sender keeps its settings and sequence numbers in: one
// call per value, naming the file by its path each time, nothing cached.
//
// Symbolic links: a link in the file's place is followed, for reading and
// writing alike, only when trusted (see platform/store/file_place.h: owned by root,
// by the effective user or by the owner of its directory); the file it leads
// to is the one read and updated, in its own directory. An untrusted link
// counts as no file: reads give the default, and a write replaces the link
// with a new file, never writing through it.
//
// Writes survive power cuts and wear the storage little. An existing file
// is rewritten in place, only the bytes that change, after a hidden
// companion record beside it, ".<name>.inistore-record", has taken the old
// and the new content of the pages the write changes (see
// platform/store/ini_record.h); the record reaches the device before the
// file's bytes, and one flush makes both durable. A cut can then spoil the
// record, and the file holds what the last write left in it; or the file,
// and the next start repairs it from the record where it can prove the
// damage its own (see IniRecover). Once a write has returned, the file
// holds the new value on the device. Per write that keeps the file's
// length: two blocks and one cache flush, whatever the file's size; one
// that changes it flushes the record first.
// An existing file is written in its turn, a lock on the file itself (see
// IniClaim), so that two writers never mix their bytes.
//
// A new file, or a rewrite whose changed pages do not fit in the record
// even deflated (a change of length near the start of a file of many
// kilobytes, whose every later byte moves), is written to a fresh temporary
// file, flushed and renamed over the old one, and the directory is flushed.
// Where neither a record nor a new file can be made (a directory the writer
// may not change, a full file system) but the file may be written, it is
// rewritten in place all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile_number.h"

namespace platform {

// The key's value, cut to capacity - 1 characters; the default when the file,
// the section or the key is missing. A key with an empty value gives "".
std::wstring IniReadString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue, size_t capacity);

// The key's value read as a decimal number, with what the file held (see
// platform/profile_number.h): after the value's blanks and an opening double
// quote (see platform/store/ini_document.h), an optional sign and decimal
// digits; what follows the digits does not count. Every number inside the
// signed 32-bit range reads as itself; one beyond it reads as the nearer of
// the range's limits, -2147483648 or 2147483647 (kOutOfRange). A value
// without digits reads as 0 (kNoNumber); the default stands when the file,
// the section or the key is missing, or the file cannot be read. The same
// rule tells recovery whether a file holds a number (HoldsNumber in
// platform/store/ini_record.h).
ProfileNumber IniReadNumber(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                            int32_t defaultValue);

// The line of the key that counts (see IniDocument::LineOf); 0 when the
// file, the section or the key is missing, or the file cannot be read.
size_t IniKeyLine(const std::wstring& path, std::wstring_view section, std::wstring_view key);

// The path as its symbolic links lead, for a message: the file an
// administrator edits. The path itself when it leads nowhere.
std::string IniResolvedPath(const std::wstring& path);

// The number alone.
int32_t IniReadInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   int32_t defaultValue);

// Sets the key's value, creating the file, the section or the key as needed.
// Only the value's own bytes change; the file keeps its permission bits (and,
// for a writer that may give it, its owner). An existing file is read and
// written under its lock, and read again right before its bytes are
// written: when someone changed it meanwhile, the write starts over from the
// new content. Returns 0, or the errno value that tells why nothing could be
// written.
int IniWriteString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value);

// Keeps every other writer of the store out of this file for the life of
// the calling process, and every other claimer however it reaches the file
// (a hard link in another directory, a symbolic link to the file or to a
// directory on its path, a bind mount, another namespace): a lock on the
// file's own inode, and an flock on the directory the path leads to (see
// platform/store/file_lock.h), both held by the kernel for the process and
// dropped when it dies. No file beside the file takes part: removing or
// replacing one lets nobody in, and lock files of earlier versions
// (".<name>.inistore-lock") are neither used nor removed (an earlier
// version still running may hold one).
//
// The claim follows the file that stands where the path led when it was
// claimed (that directory, that name), not one inode: a new file that the
// store renames into place (a first write, a rewrite too large for its record)
// is claimed before the rename; a file someone else renamed into place
// (sed -i, an editor) at the claimer's next write, which gives up the file
// it replaced; until then, and while there is no file, the directory's lock
// keeps a second claimer out. A claimer that may only read the file
// (another user's) holds a read lock on it.
//
// Writes of a file that another process claimed wait for a rewrite under
// way and then fail with EWOULDBLOCK.
// Returns 0, EWOULDBLOCK when another process holds the file, or the errno
// value that tells why a lock could not be taken; the claim then holds what
// it could take.
int IniClaim(const std::wstring& path);

// Puts right what writes of this file that were cut short left behind, for
// the start-up, before the file is read: removes the temporary files of
// writers killed between naming a new file and renaming it (only plain files
// of the calling user whose names follow the store's own pattern, which no
// person would choose; and those of earlier versions, ".<name>." and six
// random-looking letters and digits, that are empty or hold a number under
// `section` and `key`: at worst a stale copy of the file), then holds the file against its record (see
// platform/store/ini_record.h): completes the store's own write that a power cut
// interrupted, or takes the record's number back into a file that holds
// none, and never undoes a change someone made after the last write.
// Returns one line that says what it did or declined to do, or "" when the
// file is as the last write left it (or has no record).
std::string IniRecover(const std::wstring& path, std::wstring_view section = {}, std::wstring_view key = {});

}  // namespace platform
