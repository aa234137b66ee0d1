// Bytes as lower-case hex digits, for fixtures and failure messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qn::test {

// Two hex digits per byte of bytes, each followed by after_each.
inline std::string hex_of(std::string_view bytes, std::string_view after_each = {}) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
    hex += after_each;
  }
  return hex;
}

}  // namespace qn::test
