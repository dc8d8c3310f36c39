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

}  // namespace platform
