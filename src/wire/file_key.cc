/*
 * Joins three fields into a key with single blanks and cuts a key at its first two, so non-empty
 * fields without blanks survive the round trip.
 */
#include "wire/file_key.h"

namespace qn {

void FileKey::append_to(std::string& out) const {
  out.reserve(out.size() + size.size() + mtime.size() + name_hex.size() + 2);
  out.append(size);
  out += ' ';
  out.append(mtime);
  out += ' ';
  out.append(name_hex);
}

std::string FileKey::text() const {
  std::string out;
  append_to(out);
  return out;
}

std::optional<FileKey> FileKey::parse(std::string_view key) {
  const std::size_t a = key.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = key.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  FileKey k{key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  // In "5  ab" the doubled blank leaves mtime empty; a third blank would land in name_hex.
  if (k.size.empty() || k.mtime.empty() || k.name_hex.empty() ||
      k.name_hex.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  return k;
}

std::int64_t file_key_size(std::string_view key) {
  constexpr std::int64_t kCap = std::int64_t{1} << 58;
  std::int64_t size = 0;
  for (const char c : key) {
    // A size below 2^58 before the step stays below 2^62 after it.
    if (c < '0' || c > '9' || size >= kCap) break;
    size = size * 10 + (c - '0');
  }
  return size;
}

}  // namespace qn
