// What the tray knows of the service: read from the status page's JSON, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/reach_hints.h"

namespace qn {

// The icon's three looks.
enum class ServiceMode { not_running, listening, receiving };

struct UploadNow {
  std::string phone;
  std::string file;
  std::int64_t received = 0;
  std::int64_t size = 0;
  // 0..100; an empty file counts as done.
  int percent() const;
  bool operator==(const UploadNow&) const = default;
};

struct SavedFile {
  std::string time;
  std::string phone;
  std::string name;
  std::int64_t size = 0;
  bool duplicate = false;
  bool operator==(const SavedFile&) const = default;
};

struct ServiceStatus {
  ServiceMode mode = ServiceMode::not_running;
  std::string version;
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::string folder;
  std::vector<std::string> phones;
  std::vector<UploadNow> uploads;
  std::vector<SavedFile> recent;  // newest first, as the page lists them
  // What may keep phones from this PC, as the page names it (its causes the tray knows).
  std::vector<ReachHint> hints;
  bool operator==(const ServiceStatus&) const = default;
};

// The hints of a Windows network treated as Public: the tray says them and offers to let
// phones in there.
std::vector<std::string> public_network_notices(const ServiceStatus& s);
// A hint's words cut after each ". " and ": ", so a menu or a notice stays narrow.
std::vector<std::string> hint_lines(std::string_view text);

// The status page's JSON as a status (listening, or receiving while an upload runs);
// nothing when the text is not a JSON object with a "service" object. Fields that are
// missing or of another type read as empty, unknown ones are passed over.
std::optional<ServiceStatus> read_status_json(std::string_view json) noexcept;

// The icon's tooltip: what the service does now, in one line, and whether a Public network
// blocks phones.
std::string tray_tooltip(const ServiceStatus& s);

struct ServerConfig;

// The status port a configuration gives, read as the service reads it (config/): its
// status_port setting, else the phone port plus one; 0 when the page is off. Every phone's id
// and key in cfg is wiped on the way.
int status_port_of(ServerConfig& cfg);
// The same of a configuration text.
int status_port_from_config(std::string_view text);

}  // namespace qn
