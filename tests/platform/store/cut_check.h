// SPDX-License-Identifier: Apache-2.0
// Every state a power cut can leave a sequence file in while the store
// rewrites it in place, each followed by the start-up's recovery, which must
// never continue behind the older of the write's two numbers.
//
// A cut leaves each 512-byte sector the write changes old, new, zeroed or
// garbage, or each 4 KiB page the kernel writes back of it whole, at the
// file's old length or its new one; recovery must leave no destroyed sector
// behind either. The check places the
// number's digits at every position across a sector boundary, in UTF-8 with
// LF and with CR LF, UTF-16LE and UTF-16BE with BOM and Latin-1, for a
// growing (9999 to 10000), a same-length (5000 to 5001) and a wrapping
// (65535 to 0) write; every combination of sector states where a write
// changes up to four sectors, a sample beyond. Shared by the test suite and
// `ini_cut_check` (scripts/cuts.sh).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cut_check {

struct Tally {
  std::string name;     // encoding and write, for a person
  long states = 0;      // cut states recovered
  long behind = 0;      // ... after which the start-up would continue behind
  long damaged = 0;     // ... after which the file still holds a sector of none of the write's contents
  long renamed = 0;     // layouts written as a new file renamed into place, not in place
  std::string first;    // for a person: the first state behind or damaged
};

struct Options {
  bool longFiles = true;        // also files whose growth changes many sectors (sampled)
  long samplesBeyond = 256;     // assignments sampled where more than four sectors change
  std::vector<std::string> encodings;  // all when empty: "UTF-8", "CR LF", "UTF-16LE", "UTF-16BE", "Latin-1"
};

// Runs the states in `directory`, one tally per encoding and write.
std::vector<Tally> Run(const std::string& directory, const Options& options, uint64_t seed);

}  // namespace cut_check
