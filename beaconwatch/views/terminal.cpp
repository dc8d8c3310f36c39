// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/views/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace beaconwatch {

void DrawTable(const NodeTable& table, Micros now, const std::string& title, TableView view, bool inPlace,
               const LanJudge* lans) {
  size_t maxLines = SIZE_MAX;
  winsize size{};
  const bool terminal = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
  if (terminal) {
    view.width = size.ws_col;
  } else if (const char* columns = getenv("COLUMNS"); columns != nullptr && atoi(columns) > 0) {
    view.width = static_cast<size_t>(atoi(columns));
  }
  if (inPlace) {
    maxLines = terminal && size.ws_row > 4 ? size.ws_row - 1 : 23;
    fputs("\x1b[H", stdout);  // home; every line clears its own rest
  }
  for (const std::string& line : TableLines(table, now, title, maxLines, view, lans)) {
    fputs(line.c_str(), stdout);
    // A line as wide as the terminal clears nothing: erasing from the last
    // column would take its last character on some terminals.
    fputs(inPlace && line.size() < view.width ? "\x1b[K\n" : "\n", stdout);
  }
  if (inPlace) fputs("\x1b[J", stdout);  // and below the table
  fflush(stdout);
}

}  // namespace beaconwatch
