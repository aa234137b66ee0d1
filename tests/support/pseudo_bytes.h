// Reproducible test data: n bytes from a small linear congruential generator.
#pragma once

#include <cstddef>
#include <string>

namespace qn::test {

inline std::string pseudo_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace qn::test
