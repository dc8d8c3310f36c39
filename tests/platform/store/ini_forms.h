// SPDX-License-Identifier: Apache-2.0
// Sequence files in the forms that operators' editors and tools leave them
// in: each built here from wide text, in its own encoding and with its own
// line ends, by encoders of the test's own, so that the bytes a test expects
// never come from the code under test.
#pragma once

#include <string>
#include <vector>

namespace ini_forms {

// Characters below U+10000 only, which is all the forms use.
inline std::string Utf8(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) {
    const unsigned u = static_cast<unsigned>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}
inline std::string Utf8Bom(const std::wstring& text) { return "\xEF\xBB\xBF" + Utf8(text); }
inline std::string Latin1(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out += static_cast<char>(c);
  return out;
}
inline std::string Utf16(const std::wstring& text, bool bigEndian) {
  std::string out;
  for (const wchar_t c : text) {
    const char high = static_cast<char>(static_cast<unsigned>(c) >> 8), low = static_cast<char>(c & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}
inline std::string Utf16Le(const std::wstring& text) { return Utf16(text, false); }
inline std::string Utf16Be(const std::wstring& text) { return Utf16(text, true); }
inline std::string Utf16LeBom(const std::wstring& text) { return "\xFF\xFE" + Utf16Le(text); }
inline std::string Utf16BeBom(const std::wstring& text) { return "\xFE\xFF" + Utf16Be(text); }

struct Form {
  const char* name;
  std::string (*encode)(const std::wstring&);
  std::wstring eol;
  std::wstring keyLine;  // the line of SeqNr, "#" where the number stands
  std::string tail;      // bytes after the text: a DOS end-of-file mark
};

inline std::vector<Form> Forms() {
  return {
      {"UTF-16BE with BOM", Utf16BeBom, L"\r\n", L"SeqNr=#", ""},
      {"UTF-16LE without BOM, as iconv -t UTF-16LE writes it", Utf16Le, L"\n", L"SeqNr=#", ""},
      {"UTF-16BE without BOM", Utf16Be, L"\n", L"SeqNr=#", ""},
      {"CR-only line ends", Utf8, L"\r", L"SeqNr=#", ""},
      {"a value in double quotes", Utf8, L"\n", L"SeqNr=\"#\"", ""},
      {"a no-break space before the digits", Utf8, L"\n", L"SeqNr=\u00A0#", ""},
      {"a form feed before the key", Utf8, L"\n", L"\fSeqNr=#", ""},
      {"UTF-8 with BOM", Utf8Bom, L"\r\n", L"SeqNr = #", ""},
      {"Latin-1 with CR LF and a DOS end-of-file mark", Latin1, L"\r\n", L"SeqNr=\u00A0#", "\x1A"},
      {"UTF-16LE with BOM and CR LF", Utf16LeBom, L"\r\n", L"SeqNr=#", ""},
      {"UTF-16LE without BOM, CR only, every blank and quotes", Utf16Le, L"\r",
       L"\f SeqNr\u00A0=\t\u00A0\" # \" ; set by hand", ""},
  };
}

// What stands before the section: a comment with a letter beyond ASCII (in
// Latin-1 a byte that is not UTF-8) and another section.
inline std::wstring Head(const Form& form) {
  return L"; Z\u00E4hler der Karte" + form.eol + L"[Station]" + form.eol + L"Name=Nord" + form.eol;
}

inline std::wstring KeyLine(const Form& form, const std::wstring& number) {
  std::wstring line = form.keyLine;
  line.replace(line.find(L'#'), 1, number);
  return line;
}

// The file's bytes for `text`.
inline std::string File(const Form& form, const std::wstring& text) { return form.encode(text) + form.tail; }

// The whole sequence file holding `number`.
inline std::string SequenceFile(const Form& form, long long number) {
  return File(form, Head(form) + L"[SequenceNr]" + form.eol + KeyLine(form, std::to_wstring(number)) + form.eol);
}

}  // namespace ini_forms
