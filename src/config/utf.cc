/*
 * Gives fixed answers without converting: both UTF-16 decoders and the encoder yield nothing,
 * utf16_units the byte count.
 */
#include "config/utf.h"
namespace qn {
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view) { return std::nullopt; }
std::u16string utf8_to_utf16_lenient(std::string_view) { return {}; }
std::string utf16_to_utf8(std::u16string_view) { return {}; }
std::size_t utf16_units(std::string_view t) { return t.size(); }
}  // namespace qn
