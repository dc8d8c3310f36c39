// SPDX-License-Identifier: Apache-2.0
// Room platform/text/: text in an INI file's encodings, and numbers. Uses
// nothing.
//
// Conversions between the sender's wide text (one wchar_t per code point) and
// the bytes of files, paths and standard output.
//
// UTF-8 is decoded losslessly: a byte that does not belong to a valid sequence
// becomes U+DC80 + byte and is written back as that same byte, so paths and
// file contents that are not valid UTF-8 survive a round trip unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

std::wstring Utf8ToWide(std::string_view bytes);
std::string WideToUtf8(std::wstring_view text);

// UTF-16 little-endian code units (no BOM) to wide text and back. Surrogate
// pairs are joined; a lone surrogate is kept as it stands.
std::wstring Utf16LeToWide(std::string_view bytes);
std::string WideToUtf16Le(std::wstring_view text);
// The same in either byte order.
std::wstring Utf16ToWide(std::string_view bytes, bool bigEndian);
std::string WideToUtf16(std::wstring_view text, bool bigEndian);

// The character that begins at bytes[at], as Utf8ToWide reads it (a byte
// outside a valid sequence as U+DC80 + byte); returns its length in bytes.
size_t Utf8CharAt(std::string_view bytes, size_t at, wchar_t& c);

// Whether `c` is a no-break space: U+00A0, or the byte 0xA0 of a Latin-1 or
// Windows-1252 text read as UTF-8, which stands for the same character.
bool IsNoBreakSpace(wchar_t c);

}  // namespace platform
