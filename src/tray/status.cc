/*
 * Turns the status page's JSON into a ServiceStatus and that status into the words the tray shows.
 * The reader is lenient about single fields but strict about the outer shape, so a caller gets
 * either a usable status or nothing. The mode it sets decides which parts of the status the
 * tooltip may rely on. The last functions get the status page's port from a configuration and drop
 * the phones' credentials on the way.
 */
#include "tray/status.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace qn {
namespace {

using nlohmann::json;

// The type is tested before get, which throws on a mismatch; read_status_json is noexcept, so a
// throw there would end the process.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t number_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // True for signed and unsigned integers alike. A float is cut towards zero, so 12.9 reads as 12.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

// The pointer goes into obj itself, so it is good only while the parsed document lives and is
// unchanged.
const json* array_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::string percent_text(int p) { return std::to_string(p) + "%"; }

}  // namespace

int UploadNow::percent() const {
  // Tested first, which also keeps the division below from a zero size.
  if (size <= 0) return 100;
  if (received <= 0) return 0;
  if (received >= size) return 100;
  // Rounds down: 999 of 1000 bytes gives 99, so 100 is shown only when nothing is left to receive.
  return static_cast<int>(received * 100 / size);
}

std::optional<ServiceStatus> read_status_json(std::string_view text) noexcept {
  // Without exceptions: a text that does not parse comes back discarded.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto service = doc.find("service");
  if (service == doc.end() || !service->is_object()) return std::nullopt;

  ServiceStatus s;
  // A ServiceStatus starts as not_running; an answer with a service object shows that the service
  // is up.
  s.mode = ServiceMode::listening;
  s.version = text_of(*service, "version");
  s.listen_ip = text_of(*service, "listen_ip");
  s.port = static_cast<int>(number_of(*service, "port"));
  s.status_port = static_cast<int>(number_of(*service, "status_port"));
  s.folder = text_of(*service, "folder");
  if (const json* hints = array_of(*service, "reach_hints")) {
    for (const json& h : *hints) {
      if (!h.is_object()) continue;
      const std::optional<ReachCause> cause = reach_cause_of(text_of(h, "cause"));
      std::string words = text_of(h, "text");
      // A hint whose cause the tray doesn't know is dropped, as is one without words to show.
      if (cause && !words.empty()) s.hints.push_back({*cause, std::move(words)});
    }
  }
  if (const json* phones = array_of(doc, "phones")) {
    for (const json& p : *phones) {
      if (!p.is_object()) continue;
      std::string name = text_of(p, "name");
      if (!name.empty()) s.phones.push_back(std::move(name));
    }
  }
  if (const json* uploads = array_of(doc, "uploads")) {
    for (const json& u : *uploads) {
      if (!u.is_object()) continue;
      UploadNow up;
      up.phone = text_of(u, "phone");
      up.file = text_of(u, "file");
      up.received = number_of(u, "received");
      up.size = number_of(u, "size");
      // Kept even when its fields are missing, since the number of uploads decides the mode and
      // the tooltip's "more" count.
      s.uploads.push_back(std::move(up));
    }
  }
  if (const json* recent = array_of(doc, "recent")) {
    for (const json& e : *recent) {
      if (!e.is_object()) continue;
      SavedFile f;
      f.time = text_of(e, "time");
      f.phone = text_of(e, "phone");
      f.name = text_of(e, "name");
      f.size = number_of(e, "size");
      auto dup = e.find("duplicate");
      f.duplicate = dup != e.end() && dup->is_boolean() && dup->get<bool>();
      // Keeps the page's order, newest first: NoticeBatcher takes the front entry as its mark and
      // counts what comes before the old mark as new.
      s.recent.push_back(std::move(f));
    }
  }
  if (!s.uploads.empty()) s.mode = ServiceMode::receiving;
  return s;
}

std::string tray_tooltip(const ServiceStatus& s) {
  std::string out = "quill_nest: ";
  switch (s.mode) {
    case ServiceMode::not_running: out += "not running"; break;
    case ServiceMode::listening:
      out += "listening on ";
      out += s.listen_ip.empty() ? std::string("?") : s.listen_ip;
      out += ':';
      out += std::to_string(s.port);
      break;
    case ServiceMode::receiving: {
      // front() needs at least one upload. read_status_json sets receiving only when there is one,
      // and code that builds a status by hand must keep to that.
      const UploadNow& u = s.uploads.front();
      out += "receiving ";
      out += u.file;
      out += " from ";
      out += u.phone;
      out += ", ";
      out += percent_text(u.percent());
      if (s.uploads.size() > 1) {
        out += " (+";
        // The first upload is already named, so three uploads end in "(+2 more)".
        out += std::to_string(s.uploads.size() - 1);
        out += " more)";
      }
      break;
    }
  }
  // The first thing to mend when no phone gets through; the menu says how.
  if (s.mode != ServiceMode::not_running && !public_network_notices(s).empty()) {
    out += "; a Public network blocks phones";
  }
  return out;
}

std::vector<std::string> public_network_notices(const ServiceStatus& s) {
  std::vector<std::string> out;
  for (const ReachHint& h : s.hints) {
    if (h.cause == ReachCause::public_network) out.push_back(h.text);
  }
  return out;
}

std::vector<std::string> hint_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Written as i + 1 < size rather than i < size - 1, which would wrap round for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == '.' || text[i] == ':') && text[i + 1] == ' ') {
      // The mark stays with its line and the blank is left out: "Port: open. Done." gives "Port:",
      // "open." and "Done.".
      out.emplace_back(text.substr(at, i + 1 - at));
      at = i + 2;
      ++i;
    }
  }
  // A text that ends in ". " has nothing left here, so no empty line is added.
  if (at < text.size()) out.emplace_back(text.substr(at));
  return out;
}

// Changes the caller's cfg: afterwards its phones have neither id nor key, so it can't serve for
// anything that needs them.
int status_port_of(ServerConfig& cfg) {
  // The phones' ids and keys were read with the rest; the tray has no business keeping them.
  for (PhoneEntry& p : cfg.phones) {
    // The fills come before the clears, because a cleared string has no characters left to
    // overwrite.
    std::fill(p.id.begin(), p.id.end(), '\0');
    std::fill(p.key.begin(), p.key.end(), '\0');
    p.id.clear();
    p.key.clear();
  }
  return status_page_port_of(cfg);
}

int status_port_from_config(std::string_view text) {
  ServerConfig cfg;
  read_config_text(text, cfg, nullptr);
  return status_port_of(cfg);
}

}  // namespace qn
