// The configuration file "quill_nest.cfg" and its parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/layout.h"
#include "base/log_rotation.h"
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

// Which date picks a file's month folder (with split_month).
enum class MonthFrom {
  modified,  // the phone's mtime
  taken,     // the capture date the file records, else the mtime
};

struct ServerConfig {
  std::string listen_ip = "0.0.0.0";
  std::int32_t port = kDefaultPort;
  int split_month = 0;
  MonthFrom month_from = MonthFrom::modified;  // "taken", in any letter case, or modified
  // How month folders are laid out: "YYYY_MM" (also for a value not understood), "YYYY/MM"
  // or "YYYY/YYYY-MM".
  MonthLayout month_layout = MonthLayout::flat;
  int phone_count = 0;
  std::string folder;  // UTF-8; at most kFolderMaxUnits UTF-16 units, no trailing separator
  std::array<PhoneEntry, kMaxPhones> phones{};
  // Port of the status page on 127.0.0.1; 0 or a value outside 1..65535 turns it off.
  // Without a status_port line: the phone port (its low 16 bits) plus one, or off when
  // that is 0 or 65535.
  std::int32_t status_port = kDefaultPort + 1;
  // The event log's size limit in MB (base/log_rotation.h); 0 or less: no limit.
  std::int32_t log_max_mb = kDefaultLogMaxMb;
};

// A number value as the reader takes it: atoi's reading, white space, an optional sign and
// the leading digits, saturated at the 32-bit limits.
std::int32_t read_config_int(std::string_view value);

// The phone port's default neighbour for the status page, 0 for none.
std::int32_t default_status_port(std::int32_t port);

// The port the status page is served on, cfg.status_port when it is one, else 0 (off).
std::int32_t status_page_port_of(const ServerConfig& cfg);

// What becomes of a load's findings (an ignored section, say). The listener's loads, every
// three seconds and at its start, log them; a session's load at every AUTH keeps quiet, so
// a host without a key cannot write the log through it.
enum class ConfigFindings { logged, quiet };

// One piece of the file as the reader took it, for a caller that wants to know how each
// line was read (the checker, the phone verbs). Views point into the reader's buffer and
// live only as long as the call that hands them over.
struct ConfigLine {
  enum class Kind { blank, header, setting, other };  // other: no "=", ignored
  enum class Scope { global, phone, after_ignored };  // where a setting went
  int line = 0;                                       // 1-based line of the file the piece lies on
  bool continued = false;       // the piece goes on a line that an earlier piece began
  bool cut_at_limit = false;    // the line goes on in the next piece: it was longer than a piece
  bool text_after_nul = false;  // something other than blanks followed a NUL byte
  Kind kind = Kind::blank;
  std::string_view raw;   // the piece as read, its line end included
  std::string_view text;  // after the BOM, the comment and the blanks are gone
  // A header: the name the phone pattern found (empty: none) and whether it became an entry.
  std::string_view name;
  bool taken = false;
  // A setting: its key and value, trimmed, and where it went; phone is the entry's index for
  // a taken header and for a setting in its section, else -1.
  std::string_view key;
  std::string_view value;
  Scope scope = Scope::global;
  int phone = -1;
};

class ConfigWatch {
 public:
  virtual ~ConfigWatch() = default;
  virtual void seen(const ConfigLine& line) = 0;
};

// Resets cfg and fills it from the configuration path. True when the file was opened and
// read to its end (whatever it held); false when it cannot be opened, with the defaults.
// Any thread may call it, each with its own record. watch, when given, sees every piece.
bool load_config(ServerConfig& cfg, ConfigFindings findings = ConfigFindings::logged,
                 ConfigWatch* watch = nullptr);

// The same reading of the file at path (the tray's: the service's configuration it was
// pointed at).
bool load_config_file(const std::string& path, ServerConfig& cfg,
                      ConfigFindings findings = ConfigFindings::logged,
                      ConfigWatch* watch = nullptr);

// The same reading of a text held in memory (never logs).
void read_config_text(std::string_view text, ServerConfig& cfg, ConfigWatch* watch);

}  // namespace qn
