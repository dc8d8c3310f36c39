// SPDX-License-Identifier: Apache-2.0
#include "platform/text/text_codec.h"

namespace platform {
namespace {

// Bytes 0x80 to 0xFF that fail to decode map into U+DC80..U+DCFF; byte 0xFF, for one, becomes
// 0xDC80 + 0xFF - 0x80 = U+DCFF.
constexpr wchar_t kEscapeBase = 0xDC80;

// This is exactly the range Utf8CharAt produces for an undecodable byte, which WideToUtf8 turns
// back into that same byte rather than into a replacement character.
bool IsEscapedByte(wchar_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Takes a code point its caller has already checked to be at most 0x10FFFF; U+00E9 gives 0xC3
// (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at s[i], with its code point; 0 when
// the bytes there do not form one (overlong forms and surrogates included).
size_t DecodeUtf8At(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  size_t len;
  uint32_t min;
  if (lead < 0x80) { cp = lead; return 1; }
  if ((lead & 0xE0) == 0xC0) { len = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { len = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { len = 4; cp = lead & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is rejected before any continuation byte is read, so
  // s is never indexed past its size.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum for each length rejects overlong forms: 0xC0 0x80 builds cp 0, below 0x80, so each
  // of its two bytes is escaped on its own instead.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    wchar_t c;
    i += Utf8CharAt(bytes, i, c);
    out.push_back(c);
  }
  return out;
}

size_t Utf8CharAt(std::string_view bytes, size_t at, wchar_t& c) {
  uint32_t cp = 0;
  const size_t len = DecodeUtf8At(bytes, at, cp);
  if (len == 0) {
    // Bytes below 0x80 always decode, so only bytes 0x80..0xFF reach here, and the result stays
    // inside the escape range.
    c = static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(bytes[at]) - 0x80);
    return 1;
  }
  c = static_cast<wchar_t>(cp);
  return len;
}

// 0xDCA0 is the escape of byte 0xA0, the no-break space of a Latin-1 or Windows-1252 file that did
// not decode as UTF-8.
bool IsNoBreakSpace(wchar_t c) { return c == 0xA0 || c == kEscapeBase + 0xA0 - 0x80; }

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (IsEscapedByte(c)) {
      out.push_back(static_cast<char>(cp - kEscapeBase + 0x80));
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::string_view bytes, bool bigEndian) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](size_t k) {
    const uint32_t first = static_cast<unsigned char>(bytes[k]), second = static_cast<unsigned char>(bytes[k + 1]);
    return bigEndian ? (first << 8) | second : first | (second << 8);
  };
  // A trailing odd byte forms no code unit and is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::string WideToUtf16(std::wstring_view text, bool bigEndian) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto put = [&](uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  };
  for (wchar_t c : text) {
    uint32_t cp = static_cast<uint32_t>(c);
    if (cp > 0x10FFFF) cp = 0xFFFD;
    // U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) { return Utf16ToWide(bytes, false); }
std::string WideToUtf16Le(std::wstring_view text) { return WideToUtf16(text, false); }

}  // namespace platform
