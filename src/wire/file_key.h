// The file key, "size mtime name_hex": the three fields of a FILE or HAS offer as the phone
// wrote them, parted by single blanks. The received list holds one per file and the partial
// file's name is made from it, so whoever writes or reads one (the command loop, the
// received list, rebuild-list, the status page) goes through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

struct FileKey {
  std::string_view size;      // decimal, as offered
  std::string_view mtime;     // decimal, as offered
  std::string_view name_hex;  // the name's bytes in hex

  // Appends "size mtime name_hex" to out.
  void append_to(std::string& out) const;
  std::string text() const;
  // The three fields of key: nothing unless it is three non-empty fields parted by single
  // blanks. The views are into key.
  static std::optional<FileKey> parse(std::string_view key);
};

// The size a key (or any line of a received list) begins with, as the status page sums the
// bytes received: the value of its leading decimal digits, 0 when there are none, read no
// further once it reaches 2^58 so that no sum of them overflows.
std::int64_t file_key_size(std::string_view key);

// At most this many bytes of a line, leading zeros aside, decide its file_key_size.
constexpr std::size_t kFileKeySizeBytes = 20;

}  // namespace qn
