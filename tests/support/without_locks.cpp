// SPDX-License-Identifier: Apache-2.0
// without_locks PROGRAM [ARGUMENT...]: runs the program as on a file system
// without locks, every file lock refused with ENOLCK (see refuse_locks.h).
#include <unistd.h>

#include <cstdio>

#include "tests/support/refuse_locks.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: without_locks PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!testing_support::RefuseLocks()) {
    fprintf(stderr, "without_locks: no filter for this architecture\n");
    return 77;
  }
  execv(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
