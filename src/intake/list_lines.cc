/*
 * Finds where a list's searchable text ends and counts its lines, with ListLineCount carrying an
 * unfinished line from one piece to the next.
 */
#include "intake/list_lines.h"

#include <algorithm>
#include <cstring>

namespace qn {

std::size_t list_search_end(const char* text, std::size_t n) noexcept {
  const void* nul = std::memchr(text, '\0', n);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : n;
}

std::int64_t list_lines_in(std::string_view text) noexcept {
  return std::count(text.begin(), text.end(), '\n');
}

void ListLineCount::take(std::string_view piece) noexcept {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* const stop = lf ? lf : end;
    for (; p < stop && head_bytes_ < sizeof head_; ++p) {
      // Skipped zeros take no room in head_, so "00a" split after its first byte still leaves just
      // "a" there when the LF comes.
      if (head_bytes_ > 0 || *p != '0') head_[head_bytes_++] = *p;
    }
    if (!lf) return;
    ++lines_;
    sizes_ += file_key_size({head_, head_bytes_});
    head_bytes_ = 0;
    p = lf + 1;
  }
}

}  // namespace qn
