// The hexadecimal text that the platform and the tools print: "0x" and upper-case digits.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace vp {

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace vp
