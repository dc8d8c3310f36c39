// SPDX-License-Identifier: Apache-2.0
// ini_cut_check [SAMPLES [DIRECTORY]]: every cut state of the store's
// rewrite in place (tests/platform/store/cut_check.h), SAMPLES assignments
// where more than four sectors change (1024 by default), in DIRECTORY
// (/dev/shm by default, where a flush costs nothing). Prints a line per
// encoding and write; exit status 1 when any start-up would continue behind
// or leave a destroyed sector.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/store/cut_check.h"

int main(int argc, char** argv) {
  cut_check::Options options;
  if (const char* only = std::getenv("CUT_CHECK_ENCODING")) options.encodings = {only};
  options.samplesBeyond = argc > 1 ? std::atol(argv[1]) : 1024;
  std::string parent = argc > 2 ? argv[2] : "/dev/shm";
  std::string name = parent + "/ini-cut-check-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  long behind = 0;
  printf("%-28s %9s %7s %8s %8s  %s\n", "encoding, write", "states", "behind", "damaged", "renamed",
         "first behind or damaged");
  for (const cut_check::Tally& t : cut_check::Run(name, options, 1)) {
    printf("%-28s %9ld %7ld %8ld %8ld  %s\n", t.name.c_str(), t.states, t.behind, t.damaged, t.renamed,
           t.first.c_str());
    behind += t.behind + t.damaged;
  }
  std::system(("rm -rf '" + name + "'").c_str());
  return behind == 0 ? 0 : 1;
}
