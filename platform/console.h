// The sender's two output streams, a narrow one and a wide one, both on one
// standard output, so lines appear in the order in which they are written.
// Narrow text is written as its bytes; wide text is written as UTF-8.
#pragma once

#include <cstdio>
#include <string_view>

namespace platform {

class Console {
 public:
  explicit Console(FILE* out) : out_(out) {}

  // A trace line: the label, the value right after it, a newline and a flush.
  void WideLine(std::string_view label, std::wstring_view value);
  void NarrowLine(std::string_view label, std::string_view value);

  // Text written as it stands, flushed only when the process ends.
  void NarrowText(std::string_view text);

 private:
  void Put(std::string_view bytes);
  FILE* out_;
};

}  // namespace platform
