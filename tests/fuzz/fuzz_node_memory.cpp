// SPDX-License-Identifier: Apache-2.0
// The state file's reader on any text: a memory it takes is written back to
// the same text's meaning (read again, the same nodes), and every node of it
// goes into a table without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "beaconwatch/judge/node_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beaconwatch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const NodeMemoryResult read = ReadNodeMemory(text, 64);
  if (!read.error.empty()) {
    if (!read.pairs.empty()) __builtin_trap();
    return 0;
  }
  const NodeMemoryResult again = ReadNodeMemory(WriteNodeMemory(read.pairs), 64);
  if (!again.error.empty() || !(again.pairs == read.pairs)) __builtin_trap();
  TableSettings settings;
  settings.maxNodes = 16;
  NodeTable table(settings);
  table.AddInterface("eth1");
  table.AddInterface("eth2");
  for (const PairMemory& pair : read.pairs) {
    for (const RememberedNode& node : pair.nodes) table.Remember(node, 0);
  }
  std::vector<Event> events;
  table.Tick(INT64_MAX / 2, events);
  if (table.size() > settings.maxNodes) __builtin_trap();
  return 0;
}
