/*
 * Cuts at the NUL first, so that a byte-order mark or ';' beyond it is not considered.
 */
#include "base/config_line.h"

#include "base/text.h"

namespace qn {

std::string_view config_line_text(std::string_view line) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  line = line.substr(0, line.find('\0'));
  if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  return trim_blanks(line.substr(0, line.find(';')));
}

}  // namespace qn
