// The status page's data as JSON, the text that /status.json serves and that the page
// embeds for its first paint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace qn {

struct StatusPhoneView {
  std::string name;
  std::string last_time;  // empty: not connected during this run
  std::string last_peer;
  std::int64_t received_24h = 0;
  std::optional<std::int64_t> received_total;  // lines of its received list; nothing: unreadable
  std::int64_t partial_files = 0;
  std::int64_t partial_bytes = 0;
};

struct StatusUploadView {
  std::string phone;
  std::string file;
  std::int64_t received = 0;
  std::int64_t size = 0;
  std::int64_t resumed_from = 0;
  double rate = 0;                  // bytes per second since the upload started
  std::optional<std::int64_t> eta;  // seconds left; nothing while no rate is known
};

// Everything the page shows. Built by the page thread from the board and the file system.
struct StatusView {
  std::string version;
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::uint64_t uptime_s = 0;
  std::string folder;
  std::optional<std::int64_t> free_bytes;
  std::vector<StatusPhoneView> phones;
  std::vector<StatusUploadView> uploads;
  std::vector<StatusEvent> saves;     // newest first
  std::vector<StatusEvent> refusals;  // newest first
};

// text as a JSON string literal, quotes included. Only ASCII comes out: control and
// non-ASCII characters are written as \u escapes (pairs above U+FFFF), ill-formed UTF-8
// as U+FFFD, and < > & as escapes too, so the text can sit inside a <script> element.
std::string json_string(std::string_view text);

// The whole view as one JSON object.
std::string status_json(const StatusView& view);

// Rate and time left of an upload sample: bytes received since it started over the time
// since it started.
StatusUploadView upload_view(const StatusUploadSample& sample);

}  // namespace qn
