// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/store/edit_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "platform/store/ini_document.h"
#include "platform/store/ini_record.h"
#include "platform/store/ini_store.h"
#include "platform/text/text_codec.h"

namespace edit_check {

// The bytes are written from offset 0 over whatever the file already holds, then the file is
// truncated to their length. An older, longer tail is therefore cut off, and the file keeps its
// inode because nothing is renamed. Any failed step closes the descriptor and throws
// runtime_error.
void WriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // The pwrite is only accepted if it wrote every byte; a short write counts as a failure.
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  close(fd);
}

// A file that cannot be opened reads as an empty string. The loop ends when read returns 0 or -1,
// so a read error yields only the bytes read before it.
std::string ReadAll(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

// The record is decoded against `file` and throws if it does not decode. It is then encoded again,
// with its start moved back when `earlier` is set.
std::string WithoutNote(const std::string& recordBytes, const std::string& file, bool earlier) {
  const auto record = platform::DecodeRecord(recordBytes, file);
  if (!record) throw std::runtime_error("no record");
  platform::IniRecord changed = *record;
  // `began` is counted in nanoseconds. It moves back by kCutWriteSlack plus one second, so the gap
  // to now is strictly larger than the slack.
  if (earlier) changed.began -= std::chrono::nanoseconds(platform::kCutWriteSlack + std::chrono::seconds(1)).count();
  return platform::EncodeRecord(changed).value();
}

namespace {

// One or two keystrokes: a character typed, deleted or overtyped. Blanks
// and '=' come often, so that edits fall into the runs; a Latin-1 file gets
// Latin-1 letters too.
std::string Edit(const std::string& file, bool latin1, std::mt19937_64& random) {
  static const std::string kTyped = " ==0123456789abcXYZ;[]\t";
  std::string out = file;
  // One or two keystrokes per edit.
  const int strokes = 1 + static_cast<int>(random() % 2);
  for (int s = 0; s < strokes; ++s) {
    char c = kTyped[random() % kTyped.size()];
    // In one stroke of four, the character is any printable ASCII character from 0x21 to 0x7E,
    // which is 94 values.
    if (random() % 4 == 0) c = static_cast<char>(0x21 + random() % 94);
    // In a Latin-1 file, one stroke of four becomes a byte from 0xC0 to 0xFF.
    if (latin1 && random() % 4 == 0) c = static_cast<char>(0xC0 + random() % 64);
    // `at` runs from 0 to size inclusive, so an insert can land at the very end. A delete or an
    // overtype at that position does nothing, which is how an edit can leave the file unchanged.
    const size_t at = out.empty() ? 0 : random() % (out.size() + 1);
    switch (random() % 3) {
      case 0:
        out.insert(at, 1, c);
        break;
      case 1:
        if (at < out.size()) out.erase(at, 1);
        break;
      default:
        if (at < out.size()) out[at] = c;
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<LastWrite> Kinds() {
  const std::string station = "[Station]\nName=Substation-North\n";
  const auto seq = [](const std::string& number) { return "[SequenceNr]\nSeqNr=" + number + "\n"; };
  std::string runs = seq("9999") + "; " + std::string(900, '=') + "\n" + std::string(400, ' ') + "\n" + station +
                     "; " + std::string(300, '=') + "\n";
  // A Latin-1 first line, CR LF line ends, a 600-byte '=' run and a final 0x1A byte.
  std::string latin1 = "; Z\xe4hler Karte 0\r\n[SequenceNr]\r\nSeqNr=9999\r\n; " + std::string(600, '=') +
                       "\r\n; Gr\xfc\xdf" "e\r\n\x1a";
  std::string crlf = "[SequenceNr]\r\nSeqNr=99\r\n; " + std::string(700, ' ') + "\r\n; " + std::string(500, '=') +
                     "\r\n[Station]\r\nName=Substation-North\r\n";
  return {
      {"same length", station + seq("41"), L"42"},
      {"shrink", station + seq("65534"), L"0"},
      {"9 to 10", seq("9") + station, L"10"},
      {"99 to 100", seq("99") + station, L"100"},
      {"9999 to 10000, runs across sectors", runs, L"10000"},
      {"Latin-1, CR LF, 0x1A", latin1, L"10000"},
      {"CR LF, 99 to 100", crlf, L"100"},
  };
}

// Each round puts `before` back in place and makes the sender's real write. It then applies one
// random edit and runs recovery. The round is counted as undone or wrong unless the file
// afterwards matches what the edit is supposed to lead to.
Tally Run(const std::string& directory, const LastWrite& kind, long count, uint64_t seed) {
  const std::string path = directory + "/TandixSequenceNr0.ini";
  const std::string recordPath = directory + "/.TandixSequenceNr0.ini.inistore-record";
  const std::wstring wide = platform::Utf8ToWide(path);
  // Of the kinds Kinds returns, only the Latin-1 one contains byte 0xE4.
  const bool latin1 = kind.before.find('\xe4') != std::string::npos;
  std::mt19937_64 random(seed);
  Tally tally;
  for (long i = 0; i < count; ++i) {
    WriteInPlace(path, kind.before);
    if (platform::IniWriteString(wide, L"SequenceNr", L"SeqNr", kind.value) != 0) {
      throw std::runtime_error("the last write failed in " + directory);
    }
    const std::string after = ReadAll(path);
    // On every odd round, the record is rewritten as a cut leaves it, with its start moved back
    // beyond the slack.
    if (i % 2 == 1) WriteInPlace(recordPath, WithoutNote(ReadAll(recordPath), after, true));
    std::string edited;
    // The edit is drawn again until it differs from `after`, because an insert-less stroke at the
    // end can change nothing.
    do {
      edited = Edit(after, latin1, random);
    } while (edited == after);
    WriteInPlace(path, edited);
    platform::IniRecover(wide);
    const std::string now = ReadAll(path);
    ++tally.edits;
    // When the edited file still reads a number, recovery must leave it exactly as it is.
    if (platform::HoldsNumber(edited, "SequenceNr", "SeqNr")) {
      if (now != edited) {
        ++tally.undone;
        if (tally.firstUndone.empty()) tally.firstUndone = edited;
      }
    } else {
      ++tally.noNumber;
      bool right;
      // Here the key is still found but its value reads no number. The expected outcome is
      // `edited` with only the value set back to the last write's number.
      if (platform::IniDocument(edited).Find(L"SequenceNr", L"SeqNr")) {
        // Only the number set, or (where the edit left the start of the
        // last content, as a cut does) the last content.
        platform::IniDocument numbered(edited);
        numbered.Set(L"SequenceNr", L"SeqNr", kind.value);
        // The alternative is `after` itself, allowed only when `edited` is a prefix of `after`.
        // For example, deleting the last byte of `after` passes the compare, because its first
        // edited.size() bytes equal `edited`.
        right = now == numbered.raw() || (now == after && after.compare(0, edited.size(), edited) == 0);
        tally.takenBack += right;
      } else {
        // With the key or its section gone, the file must stay exactly as edited, under the same
        // prefix exception as above.
        right = now == edited || (now == after && after.compare(0, edited.size(), edited) == 0);
        tally.leftGone += right;
      }
      if (!right) {
        ++tally.wrong;
        if (tally.firstUndone.empty()) tally.firstUndone = edited;
      }
    }
  }
  return tally;
}

}  // namespace edit_check
