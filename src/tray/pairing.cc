/*
 * Checks a phone's name before it is put on a command line, and picks the name, id and key out of
 * the report that comes back.
 */
#include "tray/pairing.h"

#include "base/text.h"

namespace qn {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool pair_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return !is_reserved_device_name(name);
}

std::optional<Pairing> read_pairing(std::string_view report) {
  Pairing p;
  while (!report.empty()) {
    const std::size_t end = report.find('\n');
    std::string_view line = trim_blanks(report.substr(0, end));
    // A last line without a newline gives npos: substr has then taken the rest, and report becomes
    // empty, which ends the loop.
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string value(trim_blanks(line.substr(colon + 1)));
    // A value with a space inside is passed over, so "name: see below" sets nothing. Of two usable
    // lines with the same key, the later one wins.
    if (value.empty() || value.find(' ') != std::string::npos) continue;
    if (key == "name") p.name = value;
    else if (key == "id") p.id = value;
    else if (key == "key") p.key = value;
  }
  if (p.name.empty() || p.id.empty() || p.key.empty()) return std::nullopt;
  return p;
}

}  // namespace qn
