// SPDX-License-Identifier: Apache-2.0
// The device token and the adapter match on any names: a token of a name
// with two or more pieces holds no "{" and stands inside the name; a name of
// fewer pieces gives its interface name; an adapter found is one whose name
// equals the interface name or occurs in the device name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/device_name.h"
#include "sender/device_resolution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Device name, then adapter names, separated by NUL bytes.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = 0; at <= input.size(); ++at) {
    if (at == input.size() || input[at] == '\0') {
      parts.push_back(input.substr(start, at - start));
      start = at + 1;
    }
  }
  const std::string& name = parts[0];
  const std::string token = sender::DeviceToken(name);
  size_t pieces = 0;
  for (size_t at = 0; at <= name.size();) {
    const size_t brace = std::min(name.find('{', at), name.size());
    if (brace > at) ++pieces;
    at = brace + 1;
  }
  if (pieces >= 2) {
    if (token.find('{') != std::string::npos || name.find(token) == std::string::npos || token.empty()) __builtin_trap();
  } else if (token != platform::CaptureInterfaceName(name)) {
    __builtin_trap();
  }

  std::vector<platform::Adapter> adapters;
  for (size_t i = 1; i < parts.size(); ++i) adapters.push_back({parts[i], {}});
  if (const platform::Adapter* found = sender::FindAdapter(adapters, name)) {
    if (found->name != platform::CaptureInterfaceName(name) &&
        (found->name.empty() || name.find(found->name) == std::string::npos)) {
      __builtin_trap();
    }
  }
  return 0;
}
