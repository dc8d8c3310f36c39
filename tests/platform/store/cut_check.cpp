// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/store/cut_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "platform/store/ini_record.h"
#include "platform/store/ini_store.h"
#include "platform/text/text_codec.h"
#include "tests/platform/store/edit_check.h"

namespace cut_check {
namespace {

constexpr size_t kSector = 512, kPage = 4096;
const std::vector<std::string> kEncodings = {"UTF-8", "CR LF", "UTF-16LE", "UTF-16BE", "Latin-1"};

struct Write {
  const char* name;
  std::string from, to;
};
const Write kWrites[] = {{"growing", "9999", "10000"}, {"same length", "5000", "5001"}, {"wrapping", "65535", "0"}};

// ASCII text (lines ending in LF) in `encoding`.
std::string Encoded(const std::string& text, const std::string& encoding) {
  std::string out;
  if (encoding == "UTF-16LE" || encoding == "UTF-16BE") {
    const bool little = encoding == "UTF-16LE";
    out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : text) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  }
  for (char c : text) out += (c == '\n' && encoding != "UTF-8") ? std::string("\r\n") : std::string(1, c);
  if (encoding == "Latin-1") out = "; Z\xe4hler\r\n" + out + "\x1a";
  return out;
}

std::string Text(size_t comment, const std::string& number, bool longFile) {
  std::string rest = "[Station]\nName=North\n";
  if (longFile) {
    rest += "; " + std::string(900, '=') + "\n" + std::string(600, ' ') + "\n";
    for (int line = 0; line < 60; ++line) rest += "; bay " + std::to_string(line * 37 % 101) + ": relay checked\n";
  }
  return "; " + std::string(comment, 'c') + "\n[SequenceNr]\nSeqNr=" + number + "\n" + rest;
}

// The comment lengths that put the number's digits at every position across
// a sector boundary (0 to all of its digits before it), and one that keeps
// the number inside a sector.
std::vector<size_t> Placements(const std::string& number, const std::string& encoding) {
  std::vector<size_t> found;
  std::vector<bool> seen(number.size() + 2, false);
  for (size_t comment = 0; comment < 1100 && found.size() < number.size() + 2; ++comment) {
    const std::string text = Encoded(Text(comment, number, false), encoding);
    const bool utf16 = encoding.rfind("UTF-16", 0) == 0;
    const std::string key = utf16 ? Encoded("SeqNr=", encoding).substr(2) : "SeqNr=";
    const size_t at = text.find(key) + key.size();
    const size_t unit = utf16 ? 2 : 1;
    const size_t end = at + number.size() * unit;
    size_t slot = seen.size() - 1;  // inside a sector
    const size_t boundary = (at / kSector + 1) * kSector;
    if (at % kSector == 0) slot = 0;
    else if (boundary <= end) slot = (boundary - at) / unit;
    if (!seen[slot]) {
      seen[slot] = true;
      found.push_back(comment);
    }
  }
  return found;
}

std::string Span(const std::string& bytes, size_t from, size_t to) {
  std::string out = from < bytes.size() ? bytes.substr(from, to - from) : "";
  out.resize(to - from, '\0');
  return out;
}

struct Layout {
  std::string before, after, image, record;
};

// The file's state: each changed unit (a sector, or a whole page as the
// kernel writes it back) as `states` says (o, n, z, g), at `length`; the
// rest as before and after both hold it.
std::string State(const Layout& layout, size_t length, size_t unit, const std::vector<size_t>& changed,
                  const std::string& states, std::mt19937_64& random) {
  std::string out = Span(layout.before, 0, length);
  for (size_t i = 0; i < changed.size(); ++i) {
    const size_t from = changed[i] * unit, to = std::min(length, from + unit);
    std::string bytes;
    switch (states[i]) {
      case 'o': bytes = Span(layout.before, from, to); break;
      case 'n': bytes = Span(layout.image, from, to); break;
      case 'z': bytes.assign(to - from, '\0'); break;
      default:
        for (size_t k = from; k < to; ++k) bytes += static_cast<char>(random());
    }
    out.replace(from, to - from, bytes);
  }
  return out;
}

// Whether the file still holds a sector of none of the write's contents
// (but for a last one of a few bytes, which cannot tell garbage from an edit).
bool Damaged(const Layout& layout, const std::string& file) {
  for (size_t from = 0; from < file.size(); from += kSector) {
    const size_t to = std::min(file.size(), from + kSector);
    if (to - from < 32) break;
    const std::string span = file.substr(from, to - from);
    if (span != Span(layout.before, from, to) && span != Span(layout.image, from, to) &&
        span != Span(layout.after, from, to)) {
      return true;
    }
  }
  return false;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the start-up's number lies behind the older of the write's two,
// the write's own step counting forward.
bool Behind(int64_t number, int64_t from, int64_t to) {
  if (number == from || number == to) return false;
  return to < from || number < from;
}

}  // namespace

std::vector<Tally> Run(const std::string& directory, const Options& options, uint64_t seed) {
  const std::string path = directory + "/TandixSequenceNr0.ini";
  const std::string recordPath = directory + "/.TandixSequenceNr0.ini.inistore-record";
  const std::wstring wide = platform::Utf8ToWide(path);
  std::mt19937_64 random(seed);
  std::vector<Tally> tallies;
  for (const std::string& encoding : options.encodings.empty() ? kEncodings : options.encodings) {
    for (const Write& write : kWrites) {
      Tally tally;
      tally.name = encoding + ", " + write.name;
      for (bool longFile : {false, true}) {
        if (longFile && !options.longFiles) continue;
        for (size_t comment : Placements(write.from, encoding)) {
          Layout layout;
          layout.before = Encoded(Text(comment, write.from, longFile), encoding);
          // The file and its record as the write left them; made again where
          // a recovery put a new file in the file's place.
          ino_t inode = 0;
          const auto make = [&] {
            unlink(path.c_str());
            unlink(recordPath.c_str());
            edit_check::WriteInPlace(path, layout.before);
            if (platform::IniWriteString(wide, L"SequenceNr", L"SeqNr", platform::Utf8ToWide(write.to)) != 0) {
              throw std::runtime_error("the write failed in " + directory);
            }
            layout.after = edit_check::ReadAll(path);
            layout.record = edit_check::ReadAll(recordPath);
            inode = InodeOf(path);
          };
          make();
          layout.image = platform::RewriteImage(layout.before, layout.after);
          if (!platform::DecodeRecord(layout.record, layout.after)) {
            ++tally.renamed;  // written as a new file renamed into place: no cut leaves it torn
            continue;
          }
          const size_t longest = std::max(layout.before.size(), layout.after.size());
          for (size_t length : {layout.before.size(), layout.after.size()}) {
            for (size_t unit : {kSector, kPage}) {
              std::vector<size_t> changed;
              for (size_t u = 0; u * unit < std::min(length, longest); ++u) {
                const size_t from = u * unit, to = std::min(length, from + unit);
                const std::string old = Span(layout.before, from, to);
                if (old != Span(layout.image, from, to) || old != Span(layout.after, from, to)) changed.push_back(u);
              }
              const bool every = changed.size() <= 4;
              const long count = every ? long{1} << (2 * changed.size()) : options.samplesBeyond;
              for (long n = 0; n < count; ++n) {
                std::string states;
                for (size_t i = 0; i < changed.size(); ++i) {
                  states += "onzg"[every ? (n >> (2 * i)) & 3 : random() % 4];
                }
                for (bool earlier : {false, true}) {
                  if (InodeOf(path) != inode) make();
                  edit_check::WriteInPlace(path, State(layout, length, unit, changed, states, random));
                  edit_check::WriteInPlace(recordPath, edit_check::WithoutNote(layout.record, layout.after, earlier));
                  const std::string said = platform::IniRecover(wide);
                  const int64_t number = platform::IniReadInt(wide, L"SequenceNr", L"SeqNr", 0);
                  ++tally.states;
                  const bool behind = Behind(number, std::stoll(write.from), std::stoll(write.to));
                  const bool damaged = Damaged(layout, edit_check::ReadAll(path));
                  tally.behind += behind;
                  tally.damaged += damaged;
                  if ((behind || damaged) && tally.first.empty()) {
                    tally.first = "comment " + std::to_string(comment) + (longFile ? ", long" : "") + ", length " +
                                  std::to_string(length) + ", " + (unit == kPage ? "pages " : "sectors ") + states +
                                  " read " + std::to_string(number) + (damaged ? ", damaged" : "") + ": " + said;
                  }
                }
              }
            }
            if (layout.before.size() == layout.after.size()) break;
          }
        }
      }
      tallies.push_back(tally);
    }
  }
  return tallies;
}

}  // namespace cut_check
