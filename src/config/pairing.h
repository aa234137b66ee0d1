// What the phone's user enters in the app to pair it: the phone section's name, id and key,
// and where the phone finds this PC. add-phone prints it, and the tray's pair dialog and
// the setup's last page show the same words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct Pairing {
  std::string name;
  std::string id;
  std::string key;
};

// The three values, then this PC's addresses with the port (or a line saying it has none
// now); every line ends in eol.
std::string pairing_text(const Pairing& p, const std::vector<std::string>& addresses, int port,
                         std::string_view eol = "\r\n");

}  // namespace qn
