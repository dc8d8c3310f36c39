// The INI store the sender keeps its settings and sequence numbers in: one
// call per value, naming the file by its path each time, nothing cached.
//
// Symbolic links: a link in the file's place is followed, for reading and
// writing alike, only when trusted (see platform/file_place.h: owned by root,
// by the effective user or by the owner of its directory); the file it leads
// to is the one read and updated, in its own directory. An untrusted link
// counts as no file: reads give the default, and a write replaces the link
// with a new file, never writing through it.
//
// Writes are crash-safe: the new content goes to a fresh temporary file in
// the file's directory, is flushed to disk and renamed over the old file, so
// a reader sees either the old file or the new one, never a mix. Where no new
// file can be made there (a directory the writer may not change, a full file
// system) but the file itself may be written, it is rewritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The key's value, cut to capacity - 1 characters; the default when the file,
// the section or the key is missing. A key with an empty value gives "".
std::wstring IniReadString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                           std::wstring_view defaultValue, size_t capacity);

// The key's value read as a decimal integer (leading sign and digits, clamped
// to 32 bits, 0 without digits); the default when the file, the section or
// the key is missing.
int32_t IniReadInt(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   int32_t defaultValue);

// Sets the key's value, creating the file, the section or the key as needed.
// Only the value's own bytes change; the file keeps its permission bits (and,
// for a writer that may give it, its owner). Returns 0, or the errno value
// that tells why nothing could be written; the file is then untouched.
int IniWriteString(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value);

// Removes the temporary files that writers of this file left behind when
// they were killed between naming a new file and renaming it into place:
// only plain files of the calling user whose names follow the store's own
// pattern, which no person would choose. Meant for start-up, while nothing
// else writes the file.
void IniRemoveTemporaries(const std::wstring& path);

}  // namespace platform
