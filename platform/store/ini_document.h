// SPDX-License-Identifier: Apache-2.0
// One INI file's bytes, parsed in place so that a value can be read or
// replaced without touching any other byte of the file.
//
// Syntax: "[Section]" lines open a section; "key=value" lines inside a
// section hold values; lines whose first non-blank character is ";" or "#"
// are comments; other lines are ignored. Section and key names match
// regardless of ASCII letter case; blanks (space, tab, a stray carriage
// return) around names and values are trimmed. When a key stands more than
// once, the first one counts, for reading and for writing. A value ends at
// its first NUL character.
//
// Encodings: UTF-8 with or without BOM, and UTF-16LE with BOM. Lines end in
// LF or CRLF. Added lines take the file's encoding and its first line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniDocument {
 public:
  explicit IniDocument(std::string raw);

  // The key's value, or nothing when the section or the key is missing.
  std::optional<std::wstring> Find(std::wstring_view section, std::wstring_view key) const;

  // Replaces the key's value, or adds the key to its section, or adds the
  // section at the end of the file. Every other byte stays as it was.
  void Set(std::wstring_view section, std::wstring_view key, std::wstring_view value);

  const std::string& raw() const { return raw_; }

 private:
  enum class Kind { kBlank, kOther, kSection, kKey };
  struct Line {
    size_t begin;        // first byte of the line
    size_t contentEnd;   // byte after the content, before CR LF or LF
    size_t end;          // byte after the line end
    bool terminated;     // ends in LF; only the last line may not
  };
  struct Parsed {
    Kind kind = Kind::kOther;
    size_t nameBegin = 0, nameEnd = 0;    // section or key name
    size_t valueBegin = 0, valueEnd = 0;  // key lines only
  };

  void Split();
  void Reparse();  // after an edit: the lines again, so Find and Set see it
  Parsed Parse(const Line& line) const;
  unsigned Unit(size_t offset) const;
  std::wstring Decode(size_t begin, size_t end) const;
  std::string Encode(std::wstring_view text) const;
  bool NameEquals(size_t begin, size_t end, std::wstring_view name) const;
  std::string LineEnd() const;

  std::string raw_;
  bool utf16_ = false;
  size_t bodyBegin_ = 0;  // after the BOM
  size_t bodyEnd_ = 0;    // before a dangling odd byte of a UTF-16 file
  std::vector<Line> lines_;
};

}  // namespace platform
