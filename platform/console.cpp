/*
 * Writes labelled lines and raw text as bytes to one FILE; the line writers flush after the
 * newline, NarrowText does not.
 */
#include "platform/console.h"

#include "platform/text_codec.h"

namespace platform {

void Console::Put(std::string_view bytes) { fwrite(bytes.data(), 1, bytes.size(), out_); }

void Console::WideLine(std::string_view label, std::wstring_view value) {
  Put(label);
  // Wide values go out as UTF-8.
  Put(WideToUtf8(value));
  Put("\n");
  fflush(out_);
}

void Console::NarrowLine(std::string_view label, std::string_view value) {
  Put(label);
  Put(value);
  Put("\n");
  fflush(out_);
}

void Console::NarrowText(std::string_view text) { Put(text); }

}  // namespace platform
