// SPDX-License-Identifier: Apache-2.0
// ini_edit_check [EDITS [DIRECTORY]]: random edits after every kind of the
// sender's last write (tests/platform/store/edit_check.h), EDITS per kind (200000
// by default) in DIRECTORY (/dev/shm by default, where a flush costs
// nothing). Prints a line per kind; exit status 1 when any edit was undone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/store/edit_check.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string parent = argc > 2 ? argv[2] : "/dev/shm";
  std::string name = parent + "/ini-edit-check-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  long undone = 0;
  uint64_t seed = 1;
  printf("%-36s %9s %7s %10s %11s %10s %6s\n", "last write", "edits", "undone", "no number", "taken back",
         "key gone", "wrong");
  for (const auto& kind : edit_check::Kinds()) {
    const edit_check::Tally t = edit_check::Run(name, kind, count, seed++);
    printf("%-36s %9ld %7ld %10ld %11ld %10ld %6ld\n", kind.name.c_str(), t.edits, t.undone, t.noNumber,
           t.takenBack, t.leftGone, t.wrong);
    fflush(stdout);
    undone += t.undone + t.wrong;
  }
  std::system(("rm -rf '" + name + "'").c_str());
  return undone == 0 ? 0 : 1;
}
