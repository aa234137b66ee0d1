#include "status/view.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/version.h"
#include "board/board.h"
#include "intake/list_lines.h"
#include "intake/received_list.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"
#include "status/thumbs.h"

namespace qn {
namespace {

constexpr std::size_t kCountChunk = 64 * 1024;

struct ListCount {
  std::int64_t lines = 0;
  std::int64_t sizes = 0;  // the sizes the lines name: each key starts with its file's size
};

// Lines of the phone's received list, and the sizes they name. The list only grows, so only
// what was appended since the last look is read; a list that got shorter is counted afresh.
// One answer thread at a time counts, so two never read the same tail twice.
std::optional<ListCount> count_list_lines(const std::string& phone_name) {
  struct Counted {
    std::int64_t bytes = 0;
    ListLineCount lines;
  };
  struct Counts {
    std::mutex mu;
    std::map<std::string, Counted> by_phone;
  };
  static NoDestructor<Counts> counts;
  std::lock_guard lock(counts->mu);
  auto& counted = counts->by_phone;
  const std::string path = received_list_path(phone_name);
  if (path.empty()) return std::nullopt;
  Fs& fs = *platform().fs;
  Status st;
  File f = fs.fs_open_read(path, &st);
  if (!f.valid()) {
    if (st.err != Err::not_found) return std::nullopt;
    counted.erase(phone_name);
    return ListCount{};
  }
  Counted& c = counted[phone_name];
  const std::optional<std::int64_t> size = fs.fs_size(f);
  if (!size || *size < c.bytes) c = Counted{};
  std::optional<ListCount> result = ListCount{c.lines.lines(), c.lines.sizes()};
  if (fs.fs_seek(f, c.bytes).ok()) {
    char chunk[kCountChunk];
    for (;;) {
      const IoResult r = fs.fs_read(f, chunk, sizeof chunk);
      if (!r.status.ok()) {
        result = std::nullopt;
        break;
      }
      if (r.bytes == 0) break;
      c.lines.take({chunk, r.bytes});
      c.bytes += static_cast<std::int64_t>(r.bytes);
    }
    if (result) result = ListCount{c.lines.lines(), c.lines.sizes()};
  } else {
    result = std::nullopt;
  }
  fs.fs_close(f);
  return result;
}

// Count and bytes of the files in the phone's partial directory.
void count_partials(const std::string& folder, const std::string& phone_name, StatusPhoneView& p) {
  if (folder.empty()) return;
  const std::optional<std::vector<DirEntry>> entries =
      platform().fs->fs_list_dir(partial_folder(folder, phone_name));
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.is_file) continue;
    ++p.partial_files;
    p.partial_bytes += e.size;
  }
}

// The addresses to give a phone: every interface's, or only the one listened on.
std::vector<std::string> reachable_addresses(const std::string& listen_ip) {
  std::vector<std::string> all = platform().net->net_local_ipv4_addresses();
  if (listen_ip.empty() || listen_ip == "0.0.0.0") return all;
  std::vector<std::string> out;
  for (std::string& a : all) {
    if (a == listen_ip) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::string shown_folder(const std::string& folder, std::string_view phone, std::string_view path) {
  const char sep = platform().sys->sys_path_separator();
  const std::size_t cut = path.rfind(sep);
  if (cut == std::string_view::npos) return {};
  const std::string_view dir = path.substr(0, cut);
  if (folder.empty()) return std::string(dir);
  const std::string home = phone_folder(folder, phone);
  if (dir == home) return {};
  if (dir.size() <= home.size() || dir.substr(0, home.size()) != home || dir[home.size()] != sep) {
    return std::string(dir);
  }
  std::string below(dir.substr(home.size() + 1));
  std::replace(below.begin(), below.end(), sep, '/');
  return below;
}

StatusView build_status_view(Board& board) {
  StatusSnapshot snap = status_snapshot(board);
  StatusView v;
  v.version = project_version();
  v.listen_ip = snap.listen_ip;
  v.port = snap.port;
  v.status_port = snap.status_port;
  v.uptime_s = snap.uptime_ms / 1000;
  v.folder = snap.folder;
  v.config_findings = std::move(snap.config_findings);
  if (!v.folder.empty()) v.free_bytes = platform().fs->fs_free_space(v.folder);
  for (const std::string& name : snap.phone_names) {
    // Sections of the same name share their folder and list: one row.
    if (std::any_of(v.phones.begin(), v.phones.end(),
                    [&](const StatusPhoneView& p) { return p.name == name; })) {
      continue;
    }
    StatusPhoneView p;
    p.name = name;
    for (const StatusPhoneActivity& a : snap.activity) {
      if (a.name != name) continue;
      p.last_time = a.last_time;
      p.last_peer = a.last_peer;
      p.received_24h = a.saved_24h;
      p.bytes_24h = a.bytes_24h;
    }
    if (const std::optional<ListCount> listed = count_list_lines(name)) {
      p.received_total = listed->lines;
      p.bytes_total = listed->sizes;
    }
    count_partials(v.folder, name, p);
    // A hint stands until the list holds a line (rebuilt, or a first file saved).
    if (p.received_total.value_or(0) == 0) {
      for (const auto& [phone, text] : snap.hints) {
        if (phone == name) v.hints.push_back(text);
      }
    }
    v.phones.push_back(std::move(p));
  }
  for (const StatusUploadSample& s : snap.uploads) v.uploads.push_back(upload_view(s));
  v.saves = std::move(snap.saves);
  v.refusals = std::move(snap.refusals);
  for (const StatusEvent& e : v.saves) {
    const PictureInfo info = picture_info(e);
    StatusPictureView pic;
    pic.kind = info.kind;
    const std::string n = std::to_string(e.entry);
    if (info.thumbnail) pic.thumb = "/thumb/" + n;
    if (info.whole) pic.image = "/image/" + n;
    v.pictures.push_back(std::move(pic));
    v.save_folders.push_back(shown_folder(v.folder, e.phone, e.path));
  }
  v.bytes_per_10s = std::move(snap.bytes_per_10s);
  v.addresses = reachable_addresses(v.listen_ip);
  ReachFacts facts;
  facts.listen_ip = v.listen_ip;
  facts.port = v.port;
  facts.probes = snap.probes;
  facts.last_probe_from = snap.last_probe_from;
  facts.sessions = snap.sessions;
  facts.uptime_s = v.uptime_s;
  facts.phones = static_cast<int>(v.phones.size());
  facts.networks = snap.networks;
  facts.public_allowed = snap.public_allowed;
  v.reach_hints = reach_hints(facts);
  for (const ReachHint& h : v.reach_hints) {
    if (!v.reach_hint.empty()) v.reach_hint += ' ';
    v.reach_hint += h.text;
    // The page shows one text: each hint ends as a sentence.
    if (v.reach_hint.back() != '.') v.reach_hint += '.';
  }
  v.networks = std::move(snap.networks);
  return v;
}

}  // namespace qn
