// SPDX-License-Identifier: Apache-2.0
// Room platform/process/: the console, working directory, signals and service
// status. Uses platform/text.
//
// The sender's two output streams, a narrow one and a wide one, both on one
// standard output, so lines appear in the order in which they are written.
// Narrow text is written as its bytes; wide text is written as UTF-8.
// Warnings for the operator go to standard error, never to standard output.
//
// Under systemd, standard output and standard error are usually streams of
// the journal, which files every line at priority info unless the line
// begins with a syslog priority "<N>". A line that reports a problem then
// carries its priority; on a terminal, a pipe or a file nothing is added.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string_view>

namespace platform {

// syslog(3) priorities.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether a stream with this device and inode is the journal stream that
// systemd named in JOURNAL_STREAM ("<device>:<inode>", both in decimal).
bool MatchesJournalStream(const char* journalStream, dev_t device, ino_t inode);
// Whether the open file is that journal stream.
bool IsJournalStream(FILE* file);

class Console {
 public:
  // `err` receives the warnings (none when null); the flags say which of the
  // two is a journal stream.
  explicit Console(FILE* out, FILE* err = nullptr, bool outIsJournal = false, bool errIsJournal = false)
      : out_(out), err_(err), outIsJournal_(outIsJournal), errIsJournal_(errIsJournal) {}

  // A trace line: the label, the value right after it, a newline and a flush.
  void WideLine(std::string_view label, std::wstring_view value);
  void NarrowLine(std::string_view label, std::string_view value, Priority priority = Priority::kInfo);

  // Text written as it stands, flushed only when the process ends.
  void NarrowText(std::string_view text, Priority priority = Priority::kInfo);

  // One line on standard error, flushed, at priority warning or error.
  void Warning(std::string_view text) { ErrorStream(Priority::kWarning, text); }
  void Error(std::string_view text) { ErrorStream(Priority::kError, text); }

 private:
  void ErrorStream(Priority priority, std::string_view text);
  void Put(std::string_view bytes);
  void PutPriority(Priority priority);
  FILE* out_;
  FILE* err_;
  bool outIsJournal_;
  bool errIsJournal_;
};

}  // namespace platform
