// SPDX-License-Identifier: Apache-2.0
// Random edits of a sequence file made as an operator's editor makes them
// (the same file, in place, after the sender's last write), each followed by
// the start-up's recovery, which must leave every edit with a readable number
// exactly as it is; an edit that broke the number's value gets the last
// write's number back, and one that removed the key or its section is left.
// Shared by the test suite (a bounded number) and `ini_edit_check` (many).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace edit_check {

// A file as it stood before the sender's last write, and the number that
// write stored.
struct LastWrite {
  std::string name;
  std::string before;
  std::wstring value;
};

// Same length, a shrink (the wrap), 9 -> 10, 99 -> 100, 9999 -> 10000 with
// long runs of '=' and blanks across 512-byte sectors, a Latin-1 file with
// CR LF and a DOS end-of-file byte, a CR LF file.
std::vector<LastWrite> Kinds();

struct Tally {
  long edits = 0;
  long undone = 0;       // an edit with a readable number that recovery changed
  long noNumber = 0;     // edits that left no readable number ...
  long takenBack = 0;    // ... whose value no longer read: the last write's number put back, the rest kept
  long leftGone = 0;     // ... whose key or section was gone: left exactly as they were
  long wrong = 0;        // ... and were not treated so
  std::string firstUndone;  // for a person: the first undone or wrongly treated edit
};

// The file's bytes written over it in place (its inode kept), and read.
void WriteInPlace(const std::string& path, const std::string& bytes);
std::string ReadAll(const std::string& path);

// A record's bytes, of the write that left `file`, as a power cut right
// after the write may leave them:
// without the note that the write completed; with `earlier`, the write
// begun earlier than the slack before now, as when a change to the file
// comes later than that.
std::string WithoutNote(const std::string& recordBytes, const std::string& file, bool earlier);

// `count` edits after `kind`'s last write, in `directory`. Every other one
// as after a power cut that took the note of the write's completion, with
// the edit made later than the cut write's slack.
Tally Run(const std::string& directory, const LastWrite& kind, long count, uint64_t seed);

}  // namespace edit_check
