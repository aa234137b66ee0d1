// What a line of a received list is, for every reader of one: the sessions' loaded lists,
// rebuild-list (through them), the status page and list-phones. A line is the bytes before
// an LF and holds one file key; an unterminated last line is not one yet (the next append
// puts an LF before its own key). The sessions search only the text before the file's first
// NUL (list_search_end): a key behind it is never found. The counts the status page and
// list-phones show take every LF of the file, those behind a NUL too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/file_key.h"

namespace qn {

// Where the searchable text of a list's first n bytes ends: at its first NUL, else at n.
std::size_t list_search_end(const char* text, std::size_t n) noexcept;

// The lines of a whole list text, as ListLineCount counts them, when the sizes are not wanted.
std::int64_t list_lines_in(std::string_view text) noexcept;

// The lines of a list file and the file sizes their keys begin with (file_key_size), read
// in pieces as they come: a line may be split across any two pieces.
class ListLineCount {
 public:
  void take(std::string_view piece) noexcept;
  std::int64_t lines() const noexcept { return lines_; }
  std::int64_t sizes() const noexcept { return sizes_; }

 private:
  std::int64_t lines_ = 0;
  std::int64_t sizes_ = 0;
  // The start of the line being read, as far as it decides the line's size; leading zeros
  // are left out, as they add nothing to it.
  char head_[kFileKeySizeBytes] = {};
  std::size_t head_bytes_ = 0;
};

}  // namespace qn
