// The configuration file "quill_nest.cfg" and its parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/protocol.h"

namespace qn {

constexpr int kMaxPhones = 32;
constexpr std::size_t kListenIpMax = 63;
constexpr std::size_t kPhoneNameMax = 63;
constexpr std::size_t kFolderMaxUnits = 511;   // UTF-16 units
constexpr std::size_t kConfigPieceMax = 1023;  // bytes per fgets-style piece

struct PhoneEntry {
  std::string name;  // 1..63 of A-Z a-z 0-9 _ -
  std::string id;    // at most 63 bytes; empty when the section has no id line
  std::string key;   // at most 127 bytes; empty when the section has no key line
};

struct ServerConfig {
  std::string listen_ip = "0.0.0.0";
  std::int32_t port = kDefaultPort;
  int split_month = 0;
  int phone_count = 0;
  std::string folder;  // UTF-8; at most kFolderMaxUnits UTF-16 units, no trailing separator
  std::array<PhoneEntry, kMaxPhones> phones{};
  // Port of the status page on 127.0.0.1; 0 or a value outside 1..65535 turns it off.
  // Without a status_port line: the phone port (its low 16 bits) plus one, or off when
  // that is 0 or 65535.
  std::int32_t status_port = kDefaultPort + 1;
};

// The phone port's default neighbour for the status page, 0 for none.
std::int32_t default_status_port(std::int32_t port);

// What becomes of a load's findings (an ignored section, say). The listener's loads, every
// three seconds and at its start, log them; a session's load at every AUTH keeps quiet, so
// a host without a key cannot write the log through it.
enum class ConfigFindings { logged, quiet };

// Resets cfg and fills it from the configuration path. True when the file was opened and
// read to its end (whatever it held); false when it cannot be opened, with the defaults.
// Any thread may call it, each with its own record.
bool load_config(ServerConfig& cfg, ConfigFindings findings = ConfigFindings::logged);

}  // namespace qn
