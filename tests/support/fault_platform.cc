#include "support/fault_platform.h"

#include <algorithm>

namespace qn::test {
namespace {

constexpr const char* kOpNames[] = {
    "fs_open_read",   "fs_open_exclusive", "fs_size",       "fs_seek",
    "fs_truncate",    "fs_read",           "fs_write",      "fs_set_mtime",
    "fs_flush",       "fs_close",          "fs_append",     "fs_make_dir",
    "fs_remove",      "fs_rename_noreplace", "fs_exists",   "fs_free_space",
    "fs_full_path",   "net_socket",        "net_bind",      "net_listen",
    "net_connect",    "net_wait_readable", "net_accept",    "net_recvfrom",
    "net_sendto",     "net_recv",          "net_send",      "net_shutdown_send",
    "net_close",      "crypto_mac_restart", "crypto_random",     "sys_local_time", "sys_start_thread",
    "sys_exe_path",
};
static_assert(std::size(kOpNames) == static_cast<std::size_t>(Op::count_));

std::size_t shortened(std::size_t n, const Fault& f) {
  return f.short_to ? std::min(n, *f.short_to) : n;
}

class FaultFs final : public Fs {
 public:
  FaultFs(FaultPlatform& fp, Fs& real) : fp_(fp), real_(real) {}

  File fs_open_read(const std::string& path, Status* status) noexcept override {
    auto d = fp_.enter(Op::fs_open_read, &path);
    if (d.hit) {
      if (status) *status = d.fault.status;
      return {};
    }
    File f = real_.fs_open_read(path, status);
    fp_.remember_handle(f, path);
    return f;
  }
  File fs_open_exclusive(const std::string& path, Status& status) noexcept override {
    auto d = fp_.enter(Op::fs_open_exclusive, &path);
    if (d.hit) {
      status = d.fault.status;
      return {};
    }
    File f = real_.fs_open_exclusive(path, status);
    fp_.remember_handle(f, path);
    return f;
  }
  std::optional<std::int64_t> fs_size(File f) noexcept override {
    const std::string p = fp_.handle_path(f);
    if (fp_.enter(Op::fs_size, &p).hit) return std::nullopt;
    return real_.fs_size(f);
  }
  Status fs_seek(File f, std::int64_t offset) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_seek, &p);
    return d.hit ? d.fault.status : real_.fs_seek(f, offset);
  }
  Status fs_truncate(File f, std::int64_t size) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_truncate, &p);
    return d.hit ? d.fault.status : real_.fs_truncate(f, size);
  }
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_read, &p);
    if (d.hit && !d.fault.short_to) return {0, d.fault.status};
    return real_.fs_read(f, buf, d.hit ? shortened(n, d.fault) : n);
  }
  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_write, &p);
    if (d.hit && !d.fault.short_to) return {0, d.fault.status};
    return real_.fs_write(f, buf, d.hit ? shortened(n, d.fault) : n);
  }
  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_set_mtime, &p);
    return d.hit ? d.fault.status : real_.fs_set_mtime(f, unix_seconds);
  }
  void fs_start_writeback(File f, std::int64_t offset, std::int64_t len) noexcept override {
    real_.fs_start_writeback(f, offset, len);
  }
  Status fs_flush(File f) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_flush, &p);
    return d.hit ? d.fault.status : real_.fs_flush(f);
  }
  void fs_close(File f) noexcept override {
    const std::string p = fp_.handle_path(f);
    fp_.enter(Op::fs_close, &p);  // counted only: a close cannot fail
    fp_.forget_handle(f);
    real_.fs_close(f);
  }
  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override {
    auto d = fp_.enter(Op::fs_append, &path);
    if (d.hit && !d.fault.short_to) return {d.fault.status, 0};
    return real_.fs_append(path, d.hit ? data.substr(0, shortened(data.size(), d.fault)) : data,
                           line_start);
  }
  Status fs_make_dir(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_make_dir, &path);
    return d.hit ? d.fault.status : real_.fs_make_dir(path);
  }
  Status fs_remove(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_remove, &path);
    return d.hit ? d.fault.status : real_.fs_remove(path);
  }
  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override {
    auto d = fp_.enter(Op::fs_rename_noreplace, &dst);
    return d.hit ? d.fault.status : real_.fs_rename_noreplace(src, dst);
  }
  bool fs_exists(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_exists, &path);
    return d.hit ? d.fault.exists : real_.fs_exists(path);
  }
  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override {
    return real_.fs_list_dir(dir);
  }
  NameLimit fs_name_limit(const std::string& dir) noexcept override {
    if (auto chosen = fp_.name_limit_override()) return *chosen;
    return real_.fs_name_limit(dir);
  }
  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    if (fp_.enter(Op::fs_free_space, &dir).hit) return std::nullopt;
    if (auto chosen = fp_.free_space_override()) return *chosen;
    return real_.fs_free_space(dir);
  }
  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    if (fp_.enter(Op::fs_full_path, &path).hit) return std::nullopt;
    return real_.fs_full_path(path);
  }

 private:
  FaultPlatform& fp_;
  Fs& real_;
};

class FaultNet final : public Net {
 public:
  FaultNet(FaultPlatform& fp, Net& real) : fp_(fp), real_(real) {}

  void net_startup() noexcept override { real_.net_startup(); }
  Socket net_socket(SockKind kind) noexcept override {
    if (fp_.enter(Op::net_socket, nullptr).hit) return {};
    return real_.net_socket(kind);
  }
  void net_set_listen_options(Socket s, SockKind kind) noexcept override {
    real_.net_set_listen_options(s, kind);
  }
  Status net_bind(Socket s, const std::string& ipv4, int port) noexcept override {
    auto d = fp_.enter(Op::net_bind, nullptr);
    return d.hit ? d.fault.status : real_.net_bind(s, ipv4, port);
  }
  Status net_listen(Socket s, int backlog) noexcept override {
    auto d = fp_.enter(Op::net_listen, nullptr);
    return d.hit ? d.fault.status : real_.net_listen(s, backlog);
  }
  Status net_connect(Socket s, const std::string& ipv4, int port) noexcept override {
    auto d = fp_.enter(Op::net_connect, nullptr);
    return d.hit ? d.fault.status : real_.net_connect(s, ipv4, port);
  }
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    if (fp_.enter(Op::net_wait_readable, nullptr).hit) return -1;
    return real_.net_wait_readable(socks, timeout_ms, ready);
  }
  Socket net_accept(Socket listener) noexcept override {
    if (fp_.enter(Op::net_accept, nullptr).hit) return {};
    return real_.net_accept(listener);
  }
  long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    if (fp_.enter(Op::net_recvfrom, nullptr).hit) return -1;
    return real_.net_recvfrom(s, buf, cap, from);
  }
  void net_sendto(Socket s, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    if (fp_.enter(Op::net_sendto, nullptr).hit) return;
    real_.net_sendto(s, buf, n, to);
  }
  void net_set_timeouts(Socket s, int ms) noexcept override { real_.net_set_timeouts(s, ms); }
  std::optional<std::string> net_peer_ip(Socket s) noexcept override {
    return real_.net_peer_ip(s);
  }
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    auto d = fp_.enter(Op::net_recv, nullptr);
    if (d.hit && !d.fault.short_to) return -1;
    return real_.net_recv(s, buf, d.hit ? shortened(n, d.fault) : n, peek);
  }
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    auto d = fp_.enter(Op::net_send, nullptr);
    if (d.hit && !d.fault.short_to) return -1;
    return real_.net_send(s, buf, d.hit ? shortened(n, d.fault) : n);
  }
  int net_local_port(Socket s) noexcept override { return real_.net_local_port(s); }
  void net_shutdown_send(Socket s) noexcept override {
    fp_.enter(Op::net_shutdown_send, nullptr);
    real_.net_shutdown_send(s);
  }
  void net_close(Socket s) noexcept override {
    fp_.enter(Op::net_close, nullptr);
    real_.net_close(s);
  }

 private:
  FaultPlatform& fp_;
  Net& real_;
};

class FaultCrypto final : public Crypto {
 public:
  FaultCrypto(FaultPlatform& fp, Crypto& real) : fp_(fp), real_(real) {}

  void crypto_open_provider() noexcept override { real_.crypto_open_provider(); }
  MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept override {
    return real_.crypto_mac_create(key, len);
  }
  bool crypto_mac_restart(MacCtx* ctx) noexcept override {
    if (fp_.enter(Op::crypto_mac_restart, nullptr).hit) return false;
    return real_.crypto_mac_restart(ctx);
  }
  void crypto_mac_feed(MacCtx* ctx, const void* data, std::size_t len) noexcept override {
    real_.crypto_mac_feed(ctx, data, len);
  }
  void crypto_mac_finish(MacCtx* ctx, std::uint8_t out[32]) noexcept override {
    real_.crypto_mac_finish(ctx, out);
  }
  void crypto_mac_destroy(MacCtx* ctx) noexcept override { real_.crypto_mac_destroy(ctx); }
  bool crypto_random(void* buf, std::size_t n) noexcept override {
    if (fp_.enter(Op::crypto_random, nullptr).hit) return false;
    return real_.crypto_random(buf, n);
  }

 private:
  FaultPlatform& fp_;
  Crypto& real_;
};

class FaultSys final : public Sys {
 public:
  FaultSys(FaultPlatform& fp, Sys& real) : fp_(fp), real_(real) {}

  CivilTime sys_local_now() noexcept override { return real_.sys_local_now(); }
  std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept override {
    if (fp_.enter(Op::sys_local_time, nullptr).hit) return std::nullopt;
    return real_.sys_local_time(unix_seconds);
  }
  std::int64_t sys_unix_now() noexcept override { return real_.sys_unix_now(); }
  std::uint64_t sys_tick_ms() noexcept override { return real_.sys_tick_ms(); }
  void sys_sleep_ms(int ms) noexcept override { real_.sys_sleep_ms(ms); }
  bool sys_start_thread(std::function<void()> fn) noexcept override {
    if (fp_.enter(Op::sys_start_thread, nullptr).hit) return false;
    return real_.sys_start_thread(std::move(fn));
  }
  std::optional<std::string> sys_exe_path() noexcept override {
    if (fp_.enter(Op::sys_exe_path, nullptr).hit) return std::nullopt;
    return real_.sys_exe_path();
  }
  std::string sys_error_text(std::uint32_t code) noexcept override {
    return real_.sys_error_text(code);
  }
  char sys_path_separator() noexcept override { return real_.sys_path_separator(); }

 private:
  FaultPlatform& fp_;
  Sys& real_;
};

}  // namespace

const char* op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

FaultPlatform::FaultPlatform()
    : real_(os_platform()),
      net_(std::make_unique<FaultNet>(*this, *real_.net)),
      fs_(std::make_unique<FaultFs>(*this, *real_.fs)),
      crypto_(std::make_unique<FaultCrypto>(*this, *real_.crypto)),
      sys_(std::make_unique<FaultSys>(*this, *real_.sys)) {
  platform_.net = net_.get();
  platform_.fs = fs_.get();
  platform_.crypto = crypto_.get();
  platform_.sys = sys_.get();
  platform_.svc = real_.svc;
}

FaultPlatform::~FaultPlatform() = default;

void FaultPlatform::arm(Op op, Fault fault) {
  std::lock_guard lock(mu_);
  armed_[op] = Armed{std::move(fault)};
}

void FaultPlatform::disarm(Op op) {
  std::lock_guard lock(mu_);
  armed_.erase(op);
}

void FaultPlatform::set_free_space(std::optional<std::int64_t> bytes) {
  std::lock_guard lock(mu_);
  free_space_set_ = true;
  free_space_ = bytes;
}

void FaultPlatform::clear_free_space() {
  std::lock_guard lock(mu_);
  free_space_set_ = false;
}

int FaultPlatform::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

int FaultPlatform::hits(Op op) const {
  std::lock_guard lock(mu_);
  auto it = armed_.find(op);
  return it == armed_.end() ? 0 : it->second.hits;
}

std::vector<std::string> FaultPlatform::paths(Op op) const {
  std::lock_guard lock(mu_);
  return paths_[static_cast<std::size_t>(op)];
}

FaultPlatform::Decision FaultPlatform::enter(Op op, const std::string* path) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(op);
  ++calls_[i];
  if (path) paths_[i].push_back(*path);
  auto it = armed_.find(op);
  if (it == armed_.end()) return {};
  Armed& a = it->second;
  if (!a.fault.path_contains.empty() &&
      (!path || path->find(a.fault.path_contains) == std::string::npos)) {
    return {};
  }
  ++a.matched;
  const bool hit = a.fault.persistent ? a.matched >= a.fault.nth : a.matched == a.fault.nth;
  if (!hit && a.fault.then_fail && a.matched > a.fault.nth) {
    ++a.hits;
    Fault after;
    after.status = *a.fault.then_fail;
    return {true, after};
  }
  if (!hit) return {};
  ++a.hits;
  return {true, a.fault};
}

void FaultPlatform::remember_handle(File f, const std::string& path) {
  if (!f.valid()) return;
  std::lock_guard lock(mu_);
  handles_[f.value] = path;
}

void FaultPlatform::forget_handle(File f) {
  std::lock_guard lock(mu_);
  handles_.erase(f.value);
}

std::string FaultPlatform::handle_path(File f) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(f.value);
  return it == handles_.end() ? std::string() : it->second;
}

void FaultPlatform::set_name_limit(NameLimit limit) {
  std::lock_guard lock(mu_);
  name_limit_ = limit;
}

std::optional<NameLimit> FaultPlatform::name_limit_override() const {
  std::lock_guard lock(mu_);
  return name_limit_;
}

std::optional<std::optional<std::int64_t>> FaultPlatform::free_space_override() const {
  std::lock_guard lock(mu_);
  if (!free_space_set_) return std::nullopt;
  return free_space_;
}

}  // namespace qn::test
