/*
 * Keeps each reply as a whole line in a table indexed by its enum value. Sending and reason_text
 * look a row up through reply_line, while the readers of received lines search the same rows and
 * turn the matching index back into the enum.
 */
#include "wire/replies.h"

#include "wire/line_transport.h"

namespace qn {
namespace {

// Each line whole, so a reply is sent as one piece of text with no formatting.
constexpr std::string_view kRefusalLines[] = {
    "NO this phone is not in quill_nest.cfg on the PC\n",
    "NO wrong key for this phone in quill_nest.cfg\n",
};
// Row i must belong to the ErrReason of value i: no_space is 2, the disk space line. A swapped row
// would still compile, but send the wrong reason.
constexpr std::string_view kErrLines[] = {
    "ERR bad file name\n",
    "ERR no folder set in quill_nest.cfg\n",
    "ERR not enough space on the PC disk\n",
    "ERR the PC cannot write to the folder\n",
    "ERR this file is already being received\n",
    "ERR file check failed, tap again\n",
    "ERR the PC could not save the file\n",
};

// Needs a line that starts with word and ends in LF: "ERR bad file name\n" has 18 characters, less
// 4 and 1 leaves the 13 of "bad file name".
constexpr std::string_view text_of(std::string_view line, std::string_view word) noexcept {
  return line.substr(word.size(), line.size() - word.size() - 1);
}

template <class E, std::size_t N>
std::optional<E> find_reason(const std::string_view (&lines)[N], std::string_view line) noexcept {
  // The row's LF is left out of the comparison, so a line that still has its own matches nothing.
  for (std::size_t i = 0; i < N; ++i)
    if (lines[i].substr(0, lines[i].size() - 1) == line) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view reply_line(Refusal r) noexcept { return kRefusalLines[static_cast<int>(r)]; }
std::string_view reply_line(ErrReason r) noexcept { return kErrLines[static_cast<int>(r)]; }
std::string_view reason_text(Refusal r) noexcept { return text_of(reply_line(r), kNoWord); }
std::string_view reason_text(ErrReason r) noexcept { return text_of(reply_line(r), kErrWord); }

bool send_reply(Socket s, Refusal r) {
  const std::string_view line = reply_line(r);
  return send_all(s, line.data(), line.size());
}

bool send_reply(Socket s, ErrReason r) {
  const std::string_view line = reply_line(r);
  return send_all(s, line.data(), line.size());
}

std::optional<Refusal> refusal_of(std::string_view line) noexcept {
  return find_reason<Refusal>(kRefusalLines, line);
}

std::optional<ErrReason> err_reason_of(std::string_view line) noexcept {
  return find_reason<ErrReason>(kErrLines, line);
}

}  // namespace qn
