/*
 * Appends the phone's three values and then the addresses to one string, with the caller's line
 * end after each line.
 */
#include "config/pairing.h"

namespace qn {

std::string pairing_text(const Pairing& p, const std::vector<std::string>& addresses, int port,
                         std::string_view eol) {
  const std::string nl(eol);
  std::string out = "Enter these in the phone's app:" + nl;
  out += "  name: " + p.name + nl;
  out += "  id:   " + p.id + nl;
  out += "  key:  " + p.key + nl + nl;
  if (addresses.empty()) {
    out += "This PC has no network address now; the phone finds it once it has one." + nl;
    return out;
  }
  out += addresses.size() == 1 ? "This PC's address:" : "This PC's addresses:";
  out += nl;
  for (const std::string& a : addresses) {
    out += "  " + a + ":" + std::to_string(port) + nl;
  }
  return out;
}

}  // namespace qn
