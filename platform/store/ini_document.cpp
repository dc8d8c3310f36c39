// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_document.h"

#include <tuple>

#include "platform/text/text_codec.h"
#include "platform/text/text_number.h"

namespace platform {
namespace {

// Compared in Reparse with the body's last unit, so in UTF-16 the mark is two bytes, 1A 00 in
// UTF-16LE.
constexpr unsigned kDosEndOfFile = 0x1A;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\f' || c == L'\v' || IsNoBreakSpace(c); }

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// The encoding by the rule in the header; `bom` is the byte order mark's length.
IniDocument::Encoding Detect(std::string_view raw, size_t& bom) {
  using Encoding = IniDocument::Encoding;
  bom = 0;
  if (raw.starts_with("\xFF\xFE")) {
    bom = 2;
    return Encoding::kUtf16Le;
  }
  if (raw.starts_with("\xFE\xFF")) {
    bom = 2;
    return Encoding::kUtf16Be;
  }
  if (raw.starts_with("\xEF\xBB\xBF")) {
    bom = 3;
    return Encoding::kUtf8;
  }
  // An empty or odd-length body cannot be BOM-less UTF-16. This also keeps raw[i + 1] inside the
  // string in the loop below.
  if (raw.empty() || raw.size() % 2 != 0) return Encoding::kUtf8;
  bool nulAtEven = true, nulAtOdd = true;
  // The loop stops once both flags are false. Example: "a\0b\0" leaves nulAtOdd true and nulAtEven
  // false, so the file is UTF-16LE.
  for (size_t i = 0; i < raw.size() && (nulAtEven || nulAtOdd); i += 2) {
    nulAtEven = nulAtEven && raw[i] == '\0';
    nulAtOdd = nulAtOdd && raw[i + 1] == '\0';
  }
  // When both flags stay true, the file is all NUL bytes and falls through to UTF-8.
  if (nulAtOdd && !nulAtEven) return Encoding::kUtf16Le;
  if (nulAtEven && !nulAtOdd) return Encoding::kUtf16Be;
  return Encoding::kUtf8;
}

}  // namespace

IniDocument::IniDocument(std::string raw) : raw_(std::move(raw)) {
  // Detect fills bodyBegin_ through its reference argument. Reparse needs both that and encoding_,
  // so it must come after.
  encoding_ = Detect(raw_, bodyBegin_);
  Reparse();
}

// Reads one code unit. In UTF-16 it reads two bytes, so `offset` must lie on a unit boundary
// before bodyEnd_, which Reparse rounds to whole units.
unsigned IniDocument::Unit(size_t offset) const {
  const auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(raw_[k])); };
  switch (encoding_) {
    case Encoding::kUtf16Le:
      return byte(offset) | (byte(offset + 1) << 8);
    case Encoding::kUtf16Be:
      return (byte(offset) << 8) | byte(offset + 1);
    case Encoding::kUtf8:
      break;
  }
  return byte(offset);
}

// The first `unit` in [begin, end), or end. In UTF-8 a byte will do: an
// ASCII byte never stands inside a longer sequence.
size_t IniDocument::FindUnit(size_t begin, size_t end, unsigned unit) const {
  size_t at = begin;
  while (at < end && Unit(at) != unit) at += Step();
  return at;
}

// [begin, end) without the blanks at either end; empty at `begin` when
// there is nothing else.
std::pair<size_t, size_t> IniDocument::Trim(size_t begin, size_t end) const {
  // The view ends at `end`, so Utf8CharAt cannot read a character past the span.
  const std::string_view text(raw_.data(), end);
  size_t first = end, last = begin;
  for (size_t at = begin; at < end;) {
    wchar_t c;
    size_t next;
    if (encoding_ == Encoding::kUtf8) {
      next = at + Utf8CharAt(text, at, c);
    } else {
      // A surrogate is no blank, whatever escaped byte of UTF-8 it resembles.
      const unsigned unit = Unit(at);
      c = unit >= 0xD800 && unit <= 0xDFFF ? L'\uFFFD' : static_cast<wchar_t>(unit);
      next = at + 2;
    }
    if (!IsBlank(c)) {
      if (first == end) first = at;
      last = next;
    }
    at = next;
  }
  // Example: "  ab " with begin 0 and end 5 gives first 2 and last 4.
  return first == end ? std::pair{begin, begin} : std::pair{first, last};
}

IniDocument::Parsed IniDocument::Parse(const Line& line) const {
  const size_t step = Step();
  // Only the content is parsed; contentEnd leaves the line end out.
  const auto [a, b] = Trim(line.begin, line.contentEnd);
  Parsed p;
  if (a == b) {
    p.kind = Kind::kBlank;
    return p;
  }
  const unsigned first = Unit(a);
  // Comment lines keep kind kOther, just like lines that are neither sections nor keys.
  if (first == ';' || first == '#') return p;
  if (first == '[') {
    // Without a closing ']', the name runs to the line's end. Anything after ']' is ignored.
    const auto [nameBegin, nameEnd] = Trim(a + step, FindUnit(a + step, b, ']'));
    p.kind = Kind::kSection;
    p.nameBegin = nameBegin;
    p.nameEnd = nameEnd;
    return p;
  }
  const size_t eq = FindUnit(a, b, '=');
  // A line with no '=' or with an empty name is not a key.
  if (eq == b) return p;
  const auto [nameBegin, nameEnd] = Trim(a, eq);
  if (nameBegin == nameEnd) return p;
  auto [valueBegin, valueEnd] = Trim(eq + step, b);
  // For a quoted value with no closing quote, FindUnit returns valueEnd, so the value runs to the
  // line's end.
  if (valueBegin < valueEnd && Unit(valueBegin) == '"') {
    const size_t open = valueBegin + step;
    std::tie(valueBegin, valueEnd) = Trim(open, FindUnit(open, valueEnd, '"'));
  }
  p.kind = Kind::kKey;
  p.nameBegin = nameBegin;
  p.nameEnd = nameEnd;
  p.valueBegin = valueBegin;
  p.valueEnd = valueEnd;
  return p;
}

std::wstring IniDocument::Decode(size_t begin, size_t end) const {
  // The range must start and end on unit boundaries for the UTF-16 decoder.
  const std::string_view bytes(raw_.data() + begin, end - begin);
  return encoding_ == Encoding::kUtf8 ? Utf8ToWide(bytes) : Utf16ToWide(bytes, encoding_ == Encoding::kUtf16Be);
}

std::string IniDocument::Encode(std::wstring_view text) const {
  return encoding_ == Encoding::kUtf8 ? WideToUtf8(text) : WideToUtf16(text, encoding_ == Encoding::kUtf16Be);
}

bool IniDocument::NameEquals(size_t begin, size_t end, std::wstring_view name) const {
  // Cheap length test first: each character takes at least one unit.
  const bool utf16 = encoding_ != Encoding::kUtf8;
  const size_t units = (end - begin) / Step();
  // The upper bound assumes at most four UTF-8 bytes or two UTF-16 units per character. Example:
  // in UTF-8, a 9-byte span can never equal the two-character name "ab", so it is rejected without
  // decoding.
  if (units < name.size() || (!utf16 && units > name.size() * 4) || (utf16 && units > name.size() * 2)) return false;
  const std::wstring text = Decode(begin, end);
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only A–Z fold, so non-ASCII letters must match exactly.
    if (FoldAscii(text[i]) != FoldAscii(name[i])) return false;
  }
  return true;
}

std::string IniDocument::LineEnd() const {
  for (const Line& line : lines_) {
    // The first line that has a line end gives the style. An unterminated last line has end ==
    // contentEnd and is skipped.
    if (line.end > line.contentEnd) return raw_.substr(line.contentEnd, line.end - line.contentEnd);
  }
  return Encode(L"\n");
}

// What `line` lacks before a line can follow it: the whole line end `eol`
// where it has none, the LF of a CR LF where it ends in the CR alone.
std::string IniDocument::Completion(const Line& line, const std::string& eol) const {
  const std::string_view ending(raw_.data() + line.contentEnd, line.end - line.contentEnd);
  // Example: a line ending in "\r" with eol "\r\n" gets "\n". A line with no ending gets the whole
  // eol. A line already ending in eol gets "".
  if (ending.size() < eol.size() && std::string_view(eol).starts_with(ending)) return eol.substr(ending.size());
  return "";
}

IniDocument::Located IniDocument::Locate(std::wstring_view section, std::wstring_view key) const {
  Located where;
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Parsed p = Parse(lines_[i]);
    if (p.kind == Kind::kSection) {
      // Each section header sets or clears inSection, so a section name that appears twice is
      // searched in both places.
      inSection = NameEquals(p.nameBegin, p.nameEnd, section);
      where.sectionSeen = where.sectionSeen || inSection;
    } else if (p.kind == Kind::kKey && inSection && NameEquals(p.nameBegin, p.nameEnd, key)) {
      where.key = p;
      where.line = i + 1;
      // The first matching key counts; later duplicates are never reached.
      break;
    }
  }
  return where;
}

std::wstring IniDocument::ValueOf(const Parsed& key) const {
  std::wstring value = Decode(key.valueBegin, key.valueEnd);
  // The value is cut at its first NUL character.
  if (const size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
  return value;
}

std::optional<std::wstring> IniDocument::Find(std::wstring_view section, std::wstring_view key) const {
  const Located where = Locate(section, key);
  if (!where.key) return std::nullopt;
  return ValueOf(*where.key);
}

size_t IniDocument::LineOf(std::wstring_view section, std::wstring_view key) const {
  return Locate(section, key).line;
}

ProfileNumber IniDocument::FindNumber(std::wstring_view section, std::wstring_view key, int32_t defaultValue) const {
  ProfileNumber number;
  number.value = defaultValue;
  const Located where = Locate(section, key);
  if (!where.key) {
    // The key is missing, and sectionSeen tells whether its section was missing too.
    number.read = where.sectionSeen ? NumberRead::kNoKey : NumberRead::kNoSection;
    return number;
  }
  number.text = ValueOf(*where.key);
  const LeadingNumber leading = ParseLeadingNumber(number.text);
  number.value = leading.value;
  // A value without digits reports kNoNumber with leading.value as its number. Digits out of range
  // report kOutOfRange with the value ParseLeadingNumber gives.
  number.read = !leading.digits ? NumberRead::kNoNumber : leading.inRange ? NumberRead::kNumber : NumberRead::kOutOfRange;
  return number;
}

void IniDocument::Set(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
  if (const Located where = Locate(section, key); where.key) {
    // Only the value's bytes are replaced; the quotes of a quoted value stay in place. Every
    // stored offset is stale afterward, so Reparse must run.
    raw_.replace(where.key->valueBegin, where.key->valueEnd - where.key->valueBegin, Encode(value));
    Reparse();
    return;
  }
  // The key goes after the last non-blank line of the first such section.
  bool sectionSeen = false;
  // This indexes lines_. The matching header sets it, then any non-blank line of that section,
  // comments included, moves it forward. Blank lines at the section's end therefore stay after the
  // new key.
  size_t insertAfter = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Parsed p = Parse(lines_[i]);
    if (p.kind == Kind::kSection) {
      // The next header after the match ends the first section of that name.
      if (sectionSeen) break;
      sectionSeen = NameEquals(p.nameBegin, p.nameEnd, section);
      insertAfter = i;
    } else if (sectionSeen && p.kind != Kind::kBlank) {
      insertAfter = i;
    }
  }
  const std::string eol = LineEnd();
  std::string added = Encode(key) + Encode(L"=") + Encode(value) + eol;
  // The empty file's insertion point lies before any DOS end-of-file mark or last odd byte.
  size_t at = bodyEnd_;
  if (!sectionSeen) added = Encode(L"[") + Encode(section) + Encode(L"]") + eol + added;
  // Without the section, the new section is appended after the file's last line.
  const Line* previous = sectionSeen ? &lines_[insertAfter] : (lines_.empty() ? nullptr : &lines_.back());
  if (previous != nullptr) {
    at = previous->end;
    // The previous line first gets the line end it lacks, so the new text starts on a line of its
    // own.
    added = Completion(*previous, eol) + added;
  }
  raw_.insert(at, added);
  Reparse();
}

void IniDocument::Reparse() {
  lines_.clear();
  const size_t step = Step();
  // This rounds down to whole units. Example: a UTF-16 file of 9 bytes with bodyBegin_ 2 gets
  // bodyEnd_ 8, which leaves the odd byte out.
  bodyEnd_ = bodyBegin_ + (raw_.size() - bodyBegin_) / step * step;
  // The mark is dropped only when it is the last unit.
  if (bodyEnd_ >= bodyBegin_ + step && Unit(bodyEnd_ - step) == kDosEndOfFile) bodyEnd_ -= step;
  size_t begin = bodyBegin_;
  for (size_t at = bodyBegin_; at < bodyEnd_; at += step) {
    const unsigned unit = Unit(at);
    if (unit != '\n' && unit != '\r') continue;
    size_t end = at + step;
    // CR LF forms one line end. A lone CR or LF ends a line by itself, so "\n\r" counts as two
    // line ends.
    if (unit == '\r' && end < bodyEnd_ && Unit(end) == '\n') end += step;
    lines_.push_back({begin, at, end});
    begin = end;
    // The loop's increment then lands exactly on `end`.
    at = end - step;
  }
  // An unterminated last line has contentEnd == end == bodyEnd_.
  if (begin < bodyEnd_) lines_.push_back({begin, bodyEnd_, bodyEnd_});
}

}  // namespace platform
