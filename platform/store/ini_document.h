// SPDX-License-Identifier: Apache-2.0
// One INI file's bytes, parsed in place so that a value can be read or
// replaced without touching any other byte of the file.
//
// Syntax: "[Section]" lines open a section; "key=value" lines inside a
// section hold values; lines whose first non-blank character is ";" or "#"
// are comments; other lines are ignored. Section and key names match
// regardless of ASCII letter case. Blanks - space, tab, form feed, vertical
// tab and the no-break space (U+00A0 in any encoding, or the byte 0xA0 of a
// Latin-1 file) - are trimmed around names and values. A value that begins
// with a double quote is what stands between it and the next double quote
// (or the line's end), trimmed the same way; what follows the closing quote
// is ignored, and a write replaces only what stands between the quotes.
// When a key stands more than once, the first one counts, for reading and
// for writing. A value ends at its first NUL character. A line ends in LF,
// CR LF or a CR alone. A DOS end-of-file mark (0x1A) as the file's last
// character is not part of the text; it stays last.
//
// Encodings, told by the first bytes:
//  - a byte order mark: UTF-8 (EF BB BF), UTF-16LE (FF FE), UTF-16BE (FE FF);
//  - without one, UTF-16 by its NUL bytes: a file of even length whose
//    every byte at an odd offset (the second, the fourth, ...) is NUL, and
//    at least one byte at an even offset is not, is UTF-16LE; the other way
//    round, UTF-16BE. That is what `iconv -t UTF-16LE` makes of a text whose
//    characters all lie below U+0100. One character beyond that, or a stray
//    NUL in a UTF-8 file, and the file is read as UTF-8;
//  - anything else is UTF-8. Bytes that are not UTF-8 (Latin-1,
//    Windows-1252) are read as themselves (see platform/text/text_codec.h)
//    and survive every rewrite unchanged.
// In UTF-16 a last odd byte is not part of the text either and stays last.
// A key or a section added to a file takes its encoding and the line end of
// its first line (LF when no line has one); the line it follows is given
// its line end first where it has none, or its LF where it ends in the CR
// of a CR LF alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/profile_number.h"

namespace platform {

class IniDocument {
 public:
  enum class Encoding { kUtf8, kUtf16Le, kUtf16Be };

  explicit IniDocument(std::string raw);

  // The key's value, or nothing when the section or the key is missing.
  std::optional<std::wstring> Find(std::wstring_view section, std::wstring_view key) const;

  // The key's value read as a decimal number (see ParseLeadingNumber in
  // platform/text/text_number.h), with what the file held: kNoSection,
  // kNoKey (both with `defaultValue`), kNoNumber (0), kOutOfRange (clamped)
  // or kNumber. The one rule for "the file holds a number under the key".
  ProfileNumber FindNumber(std::wstring_view section, std::wstring_view key, int32_t defaultValue) const;

  // The line of the key that counts, 1 for the file's first line; 0 when the
  // section or the key is missing.
  size_t LineOf(std::wstring_view section, std::wstring_view key) const;

  // Replaces the key's value, or adds the key to its section, or adds the
  // section at the end of the file. Every other byte stays as it was.
  void Set(std::wstring_view section, std::wstring_view key, std::wstring_view value);

  const std::string& raw() const { return raw_; }
  Encoding encoding() const { return encoding_; }

 private:
  enum class Kind { kBlank, kOther, kSection, kKey };
  struct Line {
    size_t begin;       // first byte of the line
    size_t contentEnd;  // byte after the content, before its line end
    size_t end;         // byte after the line end
  };
  struct Parsed {
    Kind kind = Kind::kOther;
    size_t nameBegin = 0, nameEnd = 0;    // section or key name
    size_t valueBegin = 0, valueEnd = 0;  // key lines only; inside the quotes of a quoted value
  };
  struct Located {
    bool sectionSeen = false;
    std::optional<Parsed> key;
    size_t line = 0;  // the key's, from 1
  };

  void Reparse();  // after an edit: the lines again, so Find and Set see it
  Parsed Parse(const Line& line) const;
  Located Locate(std::wstring_view section, std::wstring_view key) const;
  std::wstring ValueOf(const Parsed& key) const;
  size_t Step() const { return encoding_ == Encoding::kUtf8 ? 1 : 2; }
  unsigned Unit(size_t offset) const;
  size_t FindUnit(size_t begin, size_t end, unsigned unit) const;
  std::pair<size_t, size_t> Trim(size_t begin, size_t end) const;
  std::wstring Decode(size_t begin, size_t end) const;
  std::string Encode(std::wstring_view text) const;
  bool NameEquals(size_t begin, size_t end, std::wstring_view name) const;
  std::string LineEnd() const;
  std::string Completion(const Line& line, const std::string& eol) const;

  std::string raw_;
  Encoding encoding_ = Encoding::kUtf8;
  size_t bodyBegin_ = 0;  // after the byte order mark
  size_t bodyEnd_ = 0;    // before a DOS end-of-file mark and a last odd byte of UTF-16
  std::vector<Line> lines_;
};

}  // namespace platform
