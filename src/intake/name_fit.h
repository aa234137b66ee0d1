// Shortening a stored file's name to what the file system takes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qn {

// A shortened base keeps at least this many characters; fewer would leave little of the
// name, and the first five characters are the ones that make a reserved device name.
constexpr std::size_t kMinKeptChars = 5;

// The file name of candidate n (1: the plain name, else "<base> (n)<ext>") of a cleaned
// name (UTF-8) whose base is its first base_len bytes, shortened to limit, which counts
// UTF-16 units or bytes as the file system does:
// - a name that fits is returned as it is;
// - else the base is cut, so the " (n)" and the extension stay whole;
// - when that would leave the base fewer than kMinKeptChars characters (a long extension),
//   the whole name is cut instead, before the " (n)".
// Cuts fall between characters, never inside a UTF-8 sequence (so never inside a surrogate
// pair either). A cut name that would end in a dot or a blank ends in "_" instead, as
// cleaning leaves names.
// Nothing when even the shortest form does not fit. Pure.
std::optional<std::string> fitted_name(std::string_view cleaned, std::size_t base_len, int n,
                                       const NameLimit& limit);

}  // namespace qn
