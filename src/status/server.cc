#include "status/server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "board/board.h"
#include "intake/received_list.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"
#include "status/http.h"
#include "status/page.h"

#ifndef QN_VERSION
#define QN_VERSION "unknown"
#endif

namespace qn {
namespace {

constexpr std::size_t kReadPiece = 2048;
constexpr int kSendTimeoutMs = 500;
constexpr std::size_t kCountChunk = 64 * 1024;

struct Handoff {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Socket> waiting;
  bool running = false;
};

Handoff& handoff() {
  static NoDestructor<Handoff> h;
  return *h;
}

[[noreturn]] void page_thread() {
  Handoff& h = handoff();
  for (;;) {
    Socket conn;
    {
      std::unique_lock lock(h.mu);
      h.ready.wait(lock, [&] { return !h.waiting.empty(); });
      conn = h.waiting.front();
      h.waiting.pop_front();
    }
    serve_status_connection(conn);
  }
}

// Lines of the phone's received list. The list only grows, so only what was appended since
// the last look is read; a list that got shorter is counted afresh. Page thread only.
std::optional<std::int64_t> count_list_lines(const std::string& phone_name) {
  struct Counted {
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
  };
  static NoDestructor<std::map<std::string, Counted>> counted_map;
  auto& counted = *counted_map;
  const std::string path = received_list_path(phone_name);
  if (path.empty()) return std::nullopt;
  Fs& fs = *platform().fs;
  Status st;
  File f = fs.fs_open_read(path, &st);
  if (!f.valid()) {
    if (st.err != Err::not_found) return std::nullopt;
    counted.erase(phone_name);
    return 0;
  }
  Counted& c = counted[phone_name];
  const std::optional<std::int64_t> size = fs.fs_size(f);
  if (!size || *size < c.bytes) c = Counted{};
  std::optional<std::int64_t> result = c.lines;
  if (fs.fs_seek(f, c.bytes).ok()) {
    char chunk[kCountChunk];
    for (;;) {
      const IoResult r = fs.fs_read(f, chunk, sizeof chunk);
      if (!r.status.ok()) {
        result = std::nullopt;
        break;
      }
      if (r.bytes == 0) break;
      c.lines += std::count(chunk, chunk + r.bytes, '\n');
      c.bytes += static_cast<std::int64_t>(r.bytes);
    }
    if (result) result = c.lines;
  } else {
    result = std::nullopt;
  }
  fs.fs_close(f);
  return result;
}

// Count and bytes of the files in the phone's partial directory.
void count_partials(const std::string& folder, const std::string& phone_name, StatusPhoneView& p) {
  if (folder.empty()) return;
  const char sep = platform().sys->sys_path_separator();
  const std::optional<std::vector<DirEntry>> entries =
      platform().fs->fs_list_dir(folder + sep + phone_name + sep + ".partial");
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.is_file) continue;
    ++p.partial_files;
    p.partial_bytes += e.size;
  }
}

// Reads the request head until it is complete, the cap is reached, the peer stops or the
// deadline passes. A slow sender gets no more time than a fast one.
RequestParse read_request(Socket conn, HttpRequest& req) {
  Net& net = *platform().net;
  Sys& sys = *platform().sys;
  const std::uint64_t deadline = sys.sys_tick_ms() + kStatusRequestMs;
  std::string got;
  char buf[kReadPiece];
  RequestParse r = RequestParse::incomplete;
  while (r == RequestParse::incomplete) {
    const std::uint64_t now = sys.sys_tick_ms();
    if (now >= deadline) break;
    const Socket socks[1] = {conn};
    bool ready[1] = {false};
    if (net.net_wait_readable(socks, static_cast<int>(deadline - now), ready) <= 0) break;
    const std::size_t want = std::min(sizeof buf, kRequestMax - got.size());
    const long n = net.net_recv(conn, buf, want, false);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    r = parse_request(got, req);
  }
  return r;
}

void send_reply(Socket conn, const std::string& reply) {
  Net& net = *platform().net;
  Sys& sys = *platform().sys;
  const std::uint64_t deadline = sys.sys_tick_ms() + kStatusReplyMs;
  std::size_t sent = 0;
  while (sent < reply.size() && sys.sys_tick_ms() < deadline) {
    const long n = net.net_send(conn, reply.data() + sent, reply.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

std::string answer(const HttpRequest& req) {
  switch (route_request(req, status_served_port())) {
    case StatusPage::index:
      return http_reply(200, "OK", "text/html; charset=utf-8",
                        status_page(status_json(build_status_view())));
    case StatusPage::json:
      return http_reply(200, "OK", "application/json", status_json(build_status_view()));
    case StatusPage::favicon: return http_reply(204, "No Content", "", "");
    case StatusPage::not_found: return http_reply(404, "Not Found", "text/plain", "not found\n");
    case StatusPage::not_allowed:
      return http_reply(405, "Method Not Allowed", "text/plain", "only GET\n");
    case StatusPage::bad_host: return http_reply(403, "Forbidden", "text/plain", "forbidden\n");
  }
  return http_reply(500, "Internal Server Error", "text/plain", "");
}

}  // namespace

int status_page_port(const ServerConfig& cfg) {
  return cfg.status_port >= 1 && cfg.status_port <= 65535 ? cfg.status_port : 0;
}

bool status_server_start() {
  Handoff& h = handoff();
  {
    std::lock_guard lock(h.mu);
    if (h.running) return true;
  }
  if (!platform().sys->sys_start_thread([] { page_thread(); })) return false;
  std::lock_guard lock(h.mu);
  h.running = true;
  return true;
}

void status_server_take(Socket conn) {
  Handoff& h = handoff();
  {
    std::lock_guard lock(h.mu);
    if (h.running && h.waiting.size() < static_cast<std::size_t>(kStatusQueueMax)) {
      h.waiting.push_back(conn);
      h.ready.notify_one();
      return;
    }
  }
  platform().net->net_close(conn);
}

void serve_status_connection(Socket conn) {
  Net& net = *platform().net;
  net.net_set_timeouts(conn, kSendTimeoutMs);
  try {
    HttpRequest req;
    switch (read_request(conn, req)) {
      case RequestParse::complete: send_reply(conn, answer(req)); break;
      case RequestParse::bad:
        send_reply(conn, http_reply(400, "Bad Request", "text/plain", "bad request\n"));
        break;
      case RequestParse::incomplete:  // too slow, or the peer went away
      case RequestParse::too_large: break;
    }
  } catch (...) {
    // Memory ran out building the reply: this request goes unanswered, nothing else.
  }
  net.net_shutdown_send(conn);
  net.net_close(conn);
}

StatusView build_status_view() {
  StatusSnapshot snap = status_snapshot();
  StatusView v;
  v.version = QN_VERSION;
  v.listen_ip = snap.listen_ip;
  v.port = snap.port;
  v.status_port = snap.status_port;
  v.uptime_s = snap.uptime_ms / 1000;
  v.folder = snap.folder;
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
    }
    p.received_total = count_list_lines(name);
    count_partials(v.folder, name, p);
    v.phones.push_back(std::move(p));
  }
  for (const StatusUploadSample& s : snap.uploads) v.uploads.push_back(upload_view(s));
  v.saves = std::move(snap.saves);
  v.refusals = std::move(snap.refusals);
  return v;
}

}  // namespace qn
