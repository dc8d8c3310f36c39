// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_document.h"

#include "platform/text/text_codec.h"

namespace platform {
namespace {

// A carriage return that does not end a line counts as a blank, so a file
// cut after its last CR reads the same as with its LF.
bool IsBlank(unsigned u) { return u == ' ' || u == '\t' || u == '\r'; }

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

}  // namespace

IniDocument::IniDocument(std::string raw) : raw_(std::move(raw)) {
  if (raw_.size() >= 2 && raw_[0] == '\xFF' && raw_[1] == '\xFE') {
    utf16_ = true;
    bodyBegin_ = 2;
  } else if (raw_.size() >= 3 && raw_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bodyBegin_ = 3;
  }
  Reparse();
}

unsigned IniDocument::Unit(size_t offset) const {
  const auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(raw_[k])); };
  return utf16_ ? byte(offset) | (byte(offset + 1) << 8) : byte(offset);
}

void IniDocument::Split() {
  const size_t step = utf16_ ? 2 : 1;
  size_t begin = bodyBegin_;
  for (size_t at = bodyBegin_; at < bodyEnd_; at += step) {
    if (Unit(at) != '\n') continue;
    const size_t contentEnd = (at > begin && Unit(at - step) == '\r') ? at - step : at;
    lines_.push_back({begin, contentEnd, at + step, true});
    begin = at + step;
  }
  if (begin < bodyEnd_) {
    size_t contentEnd = bodyEnd_;
    if (Unit(contentEnd - step) == '\r') contentEnd -= step;
    lines_.push_back({begin, contentEnd, bodyEnd_, false});
  }
}

IniDocument::Parsed IniDocument::Parse(const Line& line) const {
  const size_t step = utf16_ ? 2 : 1;
  size_t a = line.begin, b = line.contentEnd;
  while (a < b && IsBlank(Unit(a))) a += step;
  while (b > a && IsBlank(Unit(b - step))) b -= step;
  Parsed p;
  if (a == b) {
    p.kind = Kind::kBlank;
    return p;
  }
  const unsigned first = Unit(a);
  if (first == ';' || first == '#') return p;
  if (first == '[') {
    size_t close = a + step;
    while (close < b && Unit(close) != ']') close += step;
    size_t na = a + step, nb = close;
    while (na < nb && IsBlank(Unit(na))) na += step;
    while (nb > na && IsBlank(Unit(nb - step))) nb -= step;
    p.kind = Kind::kSection;
    p.nameBegin = na;
    p.nameEnd = nb;
    return p;
  }
  size_t eq = a;
  while (eq < b && Unit(eq) != '=') eq += step;
  if (eq == b) return p;
  size_t kb = eq;
  while (kb > a && IsBlank(Unit(kb - step))) kb -= step;
  if (kb == a) return p;
  size_t va = eq + step;
  while (va < b && IsBlank(Unit(va))) va += step;
  p.kind = Kind::kKey;
  p.nameBegin = a;
  p.nameEnd = kb;
  p.valueBegin = va;
  p.valueEnd = b;
  return p;
}

std::wstring IniDocument::Decode(size_t begin, size_t end) const {
  const std::string_view bytes(raw_.data() + begin, end - begin);
  return utf16_ ? Utf16LeToWide(bytes) : Utf8ToWide(bytes);
}

std::string IniDocument::Encode(std::wstring_view text) const {
  return utf16_ ? WideToUtf16Le(text) : WideToUtf8(text);
}

bool IniDocument::NameEquals(size_t begin, size_t end, std::wstring_view name) const {
  // Cheap length test first: each character takes at least one unit.
  const size_t units = (end - begin) / (utf16_ ? 2 : 1);
  if (units < name.size() || (!utf16_ && units > name.size() * 4) || (utf16_ && units > name.size() * 2)) return false;
  const std::wstring text = Decode(begin, end);
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (FoldAscii(text[i]) != FoldAscii(name[i])) return false;
  }
  return true;
}

std::string IniDocument::LineEnd() const {
  for (const Line& line : lines_) {
    if (line.terminated) {
      return Encode(line.end - line.contentEnd == (utf16_ ? 4u : 2u) ? L"\r\n" : L"\n");
    }
  }
  return Encode(L"\n");
}

std::optional<std::wstring> IniDocument::Find(std::wstring_view section, std::wstring_view key) const {
  bool inSection = false;
  for (const Line& line : lines_) {
    const Parsed p = Parse(line);
    if (p.kind == Kind::kSection) {
      inSection = NameEquals(p.nameBegin, p.nameEnd, section);
    } else if (p.kind == Kind::kKey && inSection && NameEquals(p.nameBegin, p.nameEnd, key)) {
      std::wstring value = Decode(p.valueBegin, p.valueEnd);
      if (const size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
      return value;
    }
  }
  return std::nullopt;
}

void IniDocument::Set(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
  const std::string eol = LineEnd();
  bool inSection = false;
  bool inFirstSection = false;
  bool sectionSeen = false;
  size_t insertAfter = 0;  // last non-blank line of the first matching section
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Parsed p = Parse(lines_[i]);
    if (p.kind == Kind::kSection) {
      inSection = NameEquals(p.nameBegin, p.nameEnd, section);
      inFirstSection = inSection && !sectionSeen;
      if (inFirstSection) {
        sectionSeen = true;
        insertAfter = i;
      }
      continue;
    }
    if (!inSection) continue;
    if (p.kind == Kind::kKey && NameEquals(p.nameBegin, p.nameEnd, key)) {
      raw_.replace(p.valueBegin, p.valueEnd - p.valueBegin, Encode(value));
      Reparse();
      return;
    }
    if (inFirstSection && p.kind != Kind::kBlank) insertAfter = i;
  }
  std::string added = Encode(std::wstring(key)) + Encode(L"=") + Encode(value) + eol;
  size_t at;
  const Line* previous;
  if (sectionSeen) {
    previous = &lines_[insertAfter];
    at = previous->end;
  } else {
    added = Encode(L"[") + Encode(section) + Encode(L"]") + eol + added;
    previous = lines_.empty() ? nullptr : &lines_.back();
    at = bodyEnd_;
  }
  if (previous != nullptr && !previous->terminated) added = eol + added;
  raw_.insert(at, added);
  Reparse();
}

void IniDocument::Reparse() {
  lines_.clear();
  bodyEnd_ = utf16_ ? bodyBegin_ + (raw_.size() - bodyBegin_) / 2 * 2 : raw_.size();
  Split();
}

}  // namespace platform
