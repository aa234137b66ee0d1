// The status page's data as JSON, the text that /status.json serves and that the page
// embeds for its first paint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "config/reach_hints.h"

namespace qn {

struct StatusPhoneView {
  std::string name;
  std::string last_time;  // empty: not connected during this run
  std::string last_peer;
  std::int64_t received_24h = 0;
  std::int64_t bytes_24h = 0;
  std::optional<std::int64_t> received_total;  // lines of its received list; nothing: unreadable
  // The sizes those lines name: every file the list holds, whenever it came.
  std::optional<std::int64_t> bytes_total;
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

// What the strip shows of one recent save: a tile of its kind, and the paths of its
// thumbnail and of the whole image when the file has them.
struct StatusPictureView {
  std::string kind;   // "image", "heif", "video", "other"; "gone": not the file saved
  std::string thumb;  // "/thumb/<n>", or empty
  std::string image;  // "/image/<n>", or empty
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
  std::vector<std::string> config_findings;  // what check-config says of the configuration
  // Phones whose received list is missing or empty while their folder holds files.
  std::vector<std::string> hints;
  std::vector<StatusPhoneView> phones;
  std::vector<StatusUploadView> uploads;
  std::vector<StatusEvent> saves;           // newest first
  std::vector<StatusEvent> refusals;        // newest first
  std::vector<StatusPictureView> pictures;  // of saves, in their order; missing ones: none
  // Of saves, in their order: the folder each went to within its phone's folder (empty: that
  // folder itself), as shown_folder (status/view.h) names it.
  std::vector<std::string> save_folders;
  std::vector<std::int64_t> bytes_per_10s;  // the last 15 minutes, oldest first
  // This PC's addresses a phone can be told, and what may keep phones from reaching it
  // (config/reach_hints.h): each cause with its words, and all the words in one text.
  std::vector<std::string> addresses;
  std::vector<ReachHint> reach_hints;
  std::string reach_hint;
  // The networks the PC is connected to, with how the system treats each.
  std::vector<NetworkCategory> networks;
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
