// SPDX-License-Identifier: Apache-2.0
#include "platform/process/console.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "platform/text/text_codec.h"

namespace platform {
namespace {

// The prefix the journal reads at a line's start; for example, kWarning (4) gives "<4>".
std::string PriorityPrefix(Priority priority) { return "<" + std::to_string(static_cast<int>(priority)) + ">"; }

}  // namespace

bool MatchesJournalStream(const char* journalStream, dev_t device, ino_t inode) {
  if (journalStream == nullptr) return false;
  uintmax_t streamDevice = 0;
  uintmax_t streamInode = 0;
  int end = 0;
  // %n records how far the scan got without counting toward the result of 2, so trailing text can
  // be rejected; "8:1234x" sets end to 6, where 'x' fails the match.
  if (sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%n", &streamDevice, &streamInode, &end) != 2) return false;
  if (journalStream[end] != '\0') return false;
  return streamDevice == static_cast<uintmax_t>(device) && streamInode == static_cast<uintmax_t>(inode);
}

bool IsJournalStream(FILE* file) {
  struct stat status {};
  // A null stream, or one whose descriptor cannot be examined, is taken not to be the journal.
  if (file == nullptr || fstat(fileno(file), &status) != 0) return false;
  return MatchesJournalStream(getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
}

void Console::Put(std::string_view bytes) { fwrite(bytes.data(), 1, bytes.size(), out_); }

void Console::PutPriority(Priority priority) {
  // Info lines stay bare, since the journal files an unprefixed line at info anyway.
  if (outIsJournal_ && priority != Priority::kInfo) Put(PriorityPrefix(priority));
}

void Console::WideLine(std::string_view label, std::wstring_view value) {
  Put(label);
  Put(WideToUtf8(value));
  Put("\n");
  fflush(out_);
}

void Console::NarrowLine(std::string_view label, std::string_view value, Priority priority) {
  PutPriority(priority);
  Put(label);
  Put(value);
  Put("\n");
  fflush(out_);
}

void Console::NarrowText(std::string_view text, Priority priority) {
  // The prefix only takes effect when this text begins a line, and nothing is flushed here.
  PutPriority(priority);
  Put(text);
}

void Console::ErrorStream(Priority priority, std::string_view text) {
  if (err_ == nullptr) return;
  // The prefix, text and newline are built into one string and written with a single fwrite.
  std::string line = errIsJournal_ ? PriorityPrefix(priority) : std::string();
  line.append(text);
  line += '\n';
  fwrite(line.data(), 1, line.size(), err_);
  fflush(err_);
}

}  // namespace platform
