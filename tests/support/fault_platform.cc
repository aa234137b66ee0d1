/*
 * Wraps the real platform so that a test can make chosen operations fail, fall short or give set
 * answers, and can see afterwards what was called. Each wrapped call with an Op goes through
 * FaultPlatform::enter, which runs a watcher, counts the call, notes its path and decides whether
 * the armed fault applies; the wrapper then answers from the fault or forwards to target(). Some
 * answers come instead from overrides the test has set, asked after the fault where the call has
 * an Op. Counters, faults, overrides and the handle-to-path map are shared by the wrappers and
 * guarded by mu_, which is not held during the real call.
 */
#include "support/fault_platform.h"

#include <algorithm>

#include "platform/forwarding.h"

namespace qn::test {
namespace {

// One name a line, in the order of Op.
// clang-format off
constexpr const char* kOpNames[] = {
    "fs_open_read",
    "fs_open_exclusive",
    "fs_create_new",
    "fs_size",
    "fs_seek",
    "fs_truncate",
    "fs_read",
    "fs_write",
    "fs_set_mtime",
    "fs_flush",
    "fs_flush_dir",
    "fs_flush_file",
    "fs_close",
    "fs_append",
    "fs_make_dir",
    "fs_remove",
    "fs_rename_noreplace",
    "fs_move_noreplace",
    "fs_replace",
    "fs_exists",
    "fs_free_space",
    "fs_full_path",
    "fs_real_path",
    "fs_stat",
    "net_socket",
    "net_bind",
    "net_listen",
    "net_connect",
    "net_connect_within",
    "net_wait_readable",
    "net_wake_open",
    "net_accept",
    "net_recvfrom",
    "net_sendto",
    "net_recv",
    "net_send",
    "net_shutdown_send",
    "net_close",
    "net_network_categories",
    "crypto_mac_restart",
    "crypto_random",
    "sys_local_time",
    "sys_start_thread",
    "sys_exe_path",
    "sys_report_event",
    "svc_report_status",
    "svc_journal",
    "svc_publish_status_port",
    "svc_published_status_port",
    "sys_is_system_folder",
    "svc_publish_config_path",
    "svc_installed_config_path",
};
// clang-format on
static_assert(std::size(kOpNames) == static_cast<std::size_t>(Op::count_));

// Caps a transfer and never enlarges it: with short_to 100, a request of 4096 becomes 100 and one
// of 50 stays 50. Without short_to the size is unchanged.
std::size_t shortened(std::size_t n, const Fault& f) {
  return f.short_to ? std::min(n, *f.short_to) : n;
}

// Files are matched by path, yet most calls on an open file carry just the handle. The three
// opening calls therefore record the path of the handle they return, and the handle calls look it
// up before entering.
class FaultFs final : public ForwardingFs {
 public:
  FaultFs(FaultPlatform& fp, Fs& real) : ForwardingFs(real), fp_(fp) {}

  File fs_open_read(const std::string& path, Status* status) noexcept override {
    auto d = fp_.enter(Op::fs_open_read, &path);
    if (d.hit) {
      // The caller may pass no status here, unlike in the other two opening calls, so the pointer
      // is tested before it is written.
      if (status) *status = d.fault.status;
      return {};
    }
    File f = target().fs_open_read(path, status);
    // Recorded after the real open, since the handle is not known earlier. A failed open adds
    // nothing, as remember_handle ignores invalid handles.
    fp_.remember_handle(f, path);
    return f;
  }
  File fs_open_exclusive(const std::string& path, Status& status) noexcept override {
    auto d = fp_.enter(Op::fs_open_exclusive, &path);
    if (d.hit) {
      status = d.fault.status;
      return {};
    }
    File f = target().fs_open_exclusive(path, status);
    fp_.remember_handle(f, path);
    return f;
  }
  File fs_create_new(const std::string& path, const std::string& like,
                     Status& status) noexcept override {
    auto d = fp_.enter(Op::fs_create_new, &path);
    if (d.hit) {
      status = d.fault.status;
      return {};
    }
    File f = target().fs_create_new(path, like, status);
    fp_.remember_handle(f, path);
    return f;
  }
  std::optional<std::int64_t> fs_size(File f) noexcept override {
    // handle_path returns a copy and has released mu_ by the time enter locks it. A handle that
    // was not recorded gives an empty path, which matches no fault that has a path filter but is
    // still counted and listed.
    const std::string p = fp_.handle_path(f);
    if (fp_.enter(Op::fs_size, &p).hit) return std::nullopt;
    return target().fs_size(f);
  }
  Status fs_seek(File f, std::int64_t offset) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_seek, &p);
    return d.hit ? d.fault.status : target().fs_seek(f, offset);
  }
  Status fs_truncate(File f, std::int64_t size) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_truncate, &p);
    return d.hit ? d.fault.status : target().fs_truncate(f, size);
  }
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_read, &p);
    // A hit without short_to fails outright with no bytes read. With short_to the real read still
    // happens, on a smaller request, so the file position advances by what was really read and the
    // fault's status is not used.
    if (d.hit && !d.fault.short_to) return {0, d.fault.status};
    return target().fs_read(f, buf, d.hit ? shortened(n, d.fault) : n);
  }
  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_write, &p);
    // As in fs_read, short_to leads to a real but partial write: with short_to 10, a 64-byte write
    // puts at most the first 10 bytes in the file.
    if (d.hit && !d.fault.short_to) return {0, d.fault.status};
    return target().fs_write(f, buf, d.hit ? shortened(n, d.fault) : n);
  }
  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_set_mtime, &p);
    return d.hit ? d.fault.status : target().fs_set_mtime(f, unix_seconds);
  }
  Status fs_flush(File f) noexcept override {
    const std::string p = fp_.handle_path(f);
    auto d = fp_.enter(Op::fs_flush, &p);
    return d.hit ? d.fault.status : target().fs_flush(f);
  }
  Status fs_flush_dir(const std::string& dir) noexcept override {
    auto d = fp_.enter(Op::fs_flush_dir, &dir);
    return d.hit ? d.fault.status : target().fs_flush_dir(dir);
  }
  Status fs_flush_file(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_flush_file, &path);
    return d.hit ? d.fault.status : target().fs_flush_file(path);
  }
  void fs_close(File f) noexcept override {
    const std::string p = fp_.handle_path(f);
    fp_.enter(Op::fs_close, &p);  // counted only: a close cannot fail
    // Forgotten before the real close: once that is done the system may give the same handle value
    // to another thread's open, and erasing afterwards would drop the new file's path.
    fp_.forget_handle(f);
    target().fs_close(f);
  }
  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override {
    auto d = fp_.enter(Op::fs_append, &path);
    // A short append really writes the beginning of data and returns the real result for that
    // part, which lets a test leave a torn line in a file. Without short_to nothing is written.
    if (d.hit && !d.fault.short_to) return {d.fault.status, 0};
    return target().fs_append(path, d.hit ? data.substr(0, shortened(data.size(), d.fault)) : data,
                              line_start);
  }
  Status fs_make_dir(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_make_dir, &path);
    return d.hit ? d.fault.status : target().fs_make_dir(path);
  }
  Status fs_remove(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_remove, &path);
    return d.hit ? d.fault.status : target().fs_remove(path);
  }
  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override {
    // The destination is what a path filter is compared with and what paths() lists, here and in
    // fs_move_noreplace and fs_replace; src is not recorded.
    auto d = fp_.enter(Op::fs_rename_noreplace, &dst);
    return d.hit ? d.fault.status : target().fs_rename_noreplace(src, dst);
  }
  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override {
    auto d = fp_.enter(Op::fs_move_noreplace, &dst);
    return d.hit ? d.fault.status : target().fs_move_noreplace(src, dst);
  }
  Status fs_replace(const std::string& src, const std::string& dst) noexcept override {
    auto d = fp_.enter(Op::fs_replace, &dst);
    return d.hit ? d.fault.status : target().fs_replace(src, dst);
  }
  bool fs_exists(const std::string& path) noexcept override {
    auto d = fp_.enter(Op::fs_exists, &path);
    // There is no status to return, so the fault itself says which answer to give: a hit can claim
    // a missing file exists or an existing one does not.
    return d.hit ? d.fault.exists : target().fs_exists(path);
  }
  NameLimit fs_name_limit(const std::string& dir) noexcept override {
    // Has no Op, so it is neither counted nor open to a fault; the override is the one way to
    // change the answer.
    if (auto chosen = fp_.name_limit_override()) return *chosen;
    return target().fs_name_limit(dir);
  }
  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    // An armed fault comes before the override. The override may itself hold nullopt, so both ways
    // can report the free space as unknown.
    if (fp_.enter(Op::fs_free_space, &dir).hit) return std::nullopt;
    if (auto chosen = fp_.free_space_override()) return *chosen;
    return target().fs_free_space(dir);
  }
  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    if (fp_.enter(Op::fs_stat, &path).hit) return std::nullopt;
    return target().fs_stat(path);
  }
  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    if (fp_.enter(Op::fs_full_path, &path).hit) return std::nullopt;
    return target().fs_full_path(path);
  }
  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override {
    auto d = fp_.enter(Op::fs_real_path, &path);
    if (d.hit) {
      status = d.fault.status;
      return std::nullopt;
    }
    return target().fs_real_path(path, status);
  }

 private:
  FaultPlatform& fp_;
};

// These calls pass no path to enter. A fault armed with path_contains therefore never hits here,
// paths() stays empty for these operations, and a watcher receives an empty string.
class FaultNet final : public ForwardingNet {
 public:
  FaultNet(FaultPlatform& fp, Net& real) : ForwardingNet(real), fp_(fp) {}

  Socket net_socket(SockKind kind) noexcept override {
    // The result type has no room for a status, so a hit returns a default Socket and the fault's
    // status is lost; net_wake_open and net_accept do the same.
    if (fp_.enter(Op::net_socket, nullptr).hit) return {};
    return target().net_socket(kind);
  }
  Status net_bind(Socket s, const std::string& ipv4, int port) noexcept override {
    auto d = fp_.enter(Op::net_bind, nullptr);
    return d.hit ? d.fault.status : target().net_bind(s, ipv4, port);
  }
  Status net_listen(Socket s, int backlog) noexcept override {
    auto d = fp_.enter(Op::net_listen, nullptr);
    return d.hit ? d.fault.status : target().net_listen(s, backlog);
  }
  Status net_connect(Socket s, const std::string& ipv4, int port) noexcept override {
    auto d = fp_.enter(Op::net_connect, nullptr);
    return d.hit ? d.fault.status : target().net_connect(s, ipv4, port);
  }
  Status net_connect_within(Socket s, const std::string& ipv4, int port,
                            int timeout_ms) noexcept override {
    auto d = fp_.enter(Op::net_connect_within, nullptr);
    return d.hit ? d.fault.status : target().net_connect_within(s, ipv4, port, timeout_ms);
  }
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    // A hit returns before ready is touched, so its contents are whatever the caller put there.
    if (fp_.enter(Op::net_wait_readable, nullptr).hit) return -1;
    return target().net_wait_readable(socks, timeout_ms, ready);
  }
  Socket net_wake_open() noexcept override {
    if (fp_.enter(Op::net_wake_open, nullptr).hit) return {};
    return target().net_wake_open();
  }
  Socket net_accept(Socket listener) noexcept override {
    if (fp_.enter(Op::net_accept, nullptr).hit) return {};
    return target().net_accept(listener);
  }
  std::vector<NetworkCategory> net_network_categories() noexcept override {
    // A hit gives an empty list, even when an override is set; the override is looked at only
    // after the fault has let the call through.
    if (fp_.enter(Op::net_network_categories, nullptr).hit) return {};
    if (auto chosen = fp_.network_categories_override()) return *chosen;
    return target().net_network_categories();
  }
  long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    if (fp_.enter(Op::net_recvfrom, nullptr).hit) return -1;
    return target().net_recvfrom(s, buf, cap, from);
  }
  void net_sendto(Socket s, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    // A hit drops the datagram silently, since the call has no result through which to tell the
    // sender.
    if (fp_.enter(Op::net_sendto, nullptr).hit) return;
    target().net_sendto(s, buf, n, to);
  }
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    auto d = fp_.enter(Op::net_recv, nullptr);
    // With short_to the real receive runs with a smaller limit, so bytes beyond it stay in a
    // stream socket for the next call. Otherwise a hit returns -1 and consumes nothing.
    if (d.hit && !d.fault.short_to) return -1;
    return target().net_recv(s, buf, d.hit ? shortened(n, d.fault) : n, peek);
  }
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    auto d = fp_.enter(Op::net_send, nullptr);
    if (d.hit && !d.fault.short_to) return -1;
    return target().net_send(s, buf, d.hit ? shortened(n, d.fault) : n);
  }
  void net_shutdown_send(Socket s) noexcept override {
    // The decision is ignored and the real call still made, here and in net_close: a fault armed
    // on either raises hits() but changes nothing, and a test cannot leak a socket through it.
    fp_.enter(Op::net_shutdown_send, nullptr);
    target().net_shutdown_send(s);
  }
  void net_close(Socket s) noexcept override {
    fp_.enter(Op::net_close, nullptr);
    target().net_close(s);
  }

 private:
  FaultPlatform& fp_;
};

class FaultCrypto final : public ForwardingCrypto {
 public:
  FaultCrypto(FaultPlatform& fp, Crypto& real) : ForwardingCrypto(real), fp_(fp) {}

  bool crypto_mac_restart(MacCtx* ctx) noexcept override {
    if (fp_.enter(Op::crypto_mac_restart, nullptr).hit) return false;
    return target().crypto_mac_restart(ctx);
  }
  bool crypto_random(void* buf, std::size_t n) noexcept override {
    if (fp_.enter(Op::crypto_random, nullptr).hit) return false;
    return target().crypto_random(buf, n);
  }

 private:
  FaultPlatform& fp_;
};

// The operations that return a value fail by returning nullopt or false, so the status in a fault
// armed on them goes unused.
class FaultSys final : public ForwardingSys {
 public:
  FaultSys(FaultPlatform& fp, Sys& real) : ForwardingSys(real), fp_(fp) {}

  std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept override {
    if (fp_.enter(Op::sys_local_time, nullptr).hit) return std::nullopt;
    return target().sys_local_time(unix_seconds);
  }
  bool sys_start_thread(std::function<void()> fn) noexcept override {
    // On a hit fn is neither run nor forwarded; it is destroyed with the parameter, and the caller
    // sees a thread that could not be started.
    if (fp_.enter(Op::sys_start_thread, nullptr).hit) return false;
    return target().sys_start_thread(std::move(fn));
  }
  std::optional<std::string> sys_exe_path() noexcept override {
    if (fp_.enter(Op::sys_exe_path, nullptr).hit) return std::nullopt;
    return target().sys_exe_path();
  }
  // Its text is what paths() gives; a hit drops the entry.
  void sys_report_event(EventLevel level, std::uint32_t id,
                        std::string_view text) noexcept override {
    // enter wants a std::string to record and match, hence the copy of the view.
    const std::string t(text);
    if (!fp_.enter(Op::sys_report_event, &t).hit) target().sys_report_event(level, id, text);
  }
  bool sys_is_system_folder(const std::string& dir) noexcept override {
    // A hit means yes, not an error: it lets a test have any folder treated as a system folder.
    if (fp_.enter(Op::sys_is_system_folder, &dir).hit) return true;
    return target().sys_is_system_folder(dir);
  }
  bool sys_is_administrator() noexcept override {
    if (auto chosen = fp_.administrator_override()) return *chosen;
    return target().sys_is_administrator();
  }

 private:
  FaultPlatform& fp_;
};

// Reports and journal messages stop here and are merely recorded, while the publishing calls reach
// the real service object unless a fault hits.
class FaultService final : public ForwardingService {
 public:
  FaultService(FaultPlatform& fp, Service& real) : ForwardingService(real), fp_(fp) {}

  void svc_report_status(const std::string& text) noexcept override {
    // Not forwarded, whether or not a fault hits; paths(Op::svc_report_status) is where the text
    // can be read.
    fp_.enter(Op::svc_report_status, &text);
  }
  bool svc_journal_wanted() noexcept override {
    if (auto chosen = fp_.journal_wanted_override()) return *chosen;
    return target().svc_journal_wanted();
  }
  void svc_journal(const std::string& message) noexcept override {
    fp_.enter(Op::svc_journal, &message);
  }
  Status svc_publish_status_port(std::optional<std::uint16_t> port) noexcept override {
    // Stands in for the path, so paths() and path_contains work on the port's digits, such as
    // "8738", or on "none" when the record is withdrawn.
    const std::string what = port ? std::to_string(*port) : "none";
    const FaultPlatform::Decision d = fp_.enter(Op::svc_publish_status_port, &what);
    if (d.hit) return d.fault.status;
    return target().svc_publish_status_port(port);
  }
  std::optional<std::uint32_t> svc_published_status_port() noexcept override {
    if (fp_.enter(Op::svc_published_status_port, nullptr).hit) return std::nullopt;
    return target().svc_published_status_port();
  }
  Status svc_publish_config_path(const std::optional<std::string>& path) noexcept override {
    // A withdrawn path is recorded as "none", which looks the same in paths() as a path of that
    // very text.
    const std::string what = path.value_or("none");
    const FaultPlatform::Decision d = fp_.enter(Op::svc_publish_config_path, &what);
    if (d.hit) return d.fault.status;
    return target().svc_publish_config_path(path);
  }
  std::optional<std::string> svc_installed_config_path() noexcept override {
    if (fp_.enter(Op::svc_installed_config_path, nullptr).hit) return std::nullopt;
    // The outer optional says whether a test chose an answer, the inner one is that answer; a
    // chosen nullopt is returned without asking the real service.
    if (auto chosen = fp_.installed_config_override()) return *chosen;
    return target().svc_installed_config_path();
  }
  std::optional<std::string> svc_as_service_account() noexcept override {
    if (auto chosen = fp_.service_account_override()) return *chosen;
    return target().svc_as_service_account();
  }

 private:
  FaultPlatform& fp_;
};

}  // namespace

// Indexes the table directly, so op must be a real operation and not Op::count_.
const char* op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

// The wrappers are handed *this while it is still being built, which works because their
// constructors merely keep the reference. They read real_, so it has to be declared ahead of them
// in the class: members are initialised in declaration order. platform_ holds borrowed pointers,
// valid as long as this object lives.
FaultPlatform::FaultPlatform()
    : real_(os_platform()),
      net_(std::make_unique<FaultNet>(*this, *real_.net)),
      fs_(std::make_unique<FaultFs>(*this, *real_.fs)),
      crypto_(std::make_unique<FaultCrypto>(*this, *real_.crypto)),
      sys_(std::make_unique<FaultSys>(*this, *real_.sys)),
      svc_(std::make_unique<FaultService>(*this, *real_.svc)) {
  platform_.net = net_.get();
  platform_.fs = fs_.get();
  platform_.crypto = crypto_.get();
  platform_.sys = sys_.get();
  platform_.svc = svc_.get();
}

FaultPlatform::~FaultPlatform() = default;

// One fault per operation: arming again replaces the old one and starts its match and hit counts
// afresh. calls() and paths() are not reset, so nth counts from the arming, not from the first
// call ever made.
void FaultPlatform::arm(Op op, Fault fault) {
  std::lock_guard lock(mu_);
  armed_[op] = Armed{std::move(fault)};
}

// Also discards the hit count, so hits() must be read before this.
void FaultPlatform::disarm(Op op) {
  std::lock_guard lock(mu_);
  armed_.erase(op);
}

// Passing nullopt does not lift the override; it makes the free space read as unknown.
// clear_free_space is what brings back the real figure.
void FaultPlatform::set_free_space(std::optional<std::int64_t> bytes) {
  std::lock_guard lock(mu_);
  free_space_set_ = true;
  free_space_ = bytes;
}

void FaultPlatform::clear_free_space() {
  std::lock_guard lock(mu_);
  free_space_set_ = false;
}

// Counts the calls that reached enter since construction, whether they were made to fail or not.
int FaultPlatform::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

// Hits of the fault now armed, including those answered with then_fail; 0 when nothing is armed.
int FaultPlatform::hits(Op op) const {
  std::lock_guard lock(mu_);
  auto it = armed_.find(op);
  return it == armed_.end() ? 0 : it->second.hits;
}

std::vector<std::string> FaultPlatform::paths(Op op) const {
  std::lock_guard lock(mu_);
  return paths_[static_cast<std::size_t>(op)];
}

// Each operation has one watcher; a new one replaces it and an empty function removes it.
void FaultPlatform::watch(Op op, std::function<void(const std::string& path)> fn) {
  std::lock_guard lock(mu_);
  watchers_[static_cast<std::size_t>(op)] = std::move(fn);
}

// The watcher runs first, before the call is counted or judged. So calls() read inside it does not
// yet include this call, and a fault it arms for the same operation can already hit this very
// call.
FaultPlatform::Decision FaultPlatform::enter(Op op, const std::string* path) {
  const auto i = static_cast<std::size_t>(op);
  std::function<void(const std::string&)> watcher;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so that a concurrent watch() can replace the stored function without
    // destroying the one about to run.
    watcher = watchers_[i];
  }
  // Outside mu_: the watcher may call the platform itself.
  if (watcher) watcher(path ? *path : std::string());
  std::lock_guard lock(mu_);
  ++calls_[i];
  if (path) paths_[i].push_back(*path);
  auto it = armed_.find(op);
  if (it == armed_.end()) return {};
  Armed& a = it->second;
  // A call that fails the filter does not advance matched, so nth counts matching calls alone:
  // with path_contains ".part" and nth 2, calls on a.part, b.jpg and c.part hit at c.part. A call
  // without a path never passes a non-empty filter.
  if (!a.fault.path_contains.empty() &&
      (!path || path->find(a.fault.path_contains) == std::string::npos)) {
    return {};
  }
  ++a.matched;
  // With nth 3, a persistent fault hits matching calls 3, 4, 5 and so on, a plain one just call 3.
  const bool hit = a.fault.persistent ? a.matched >= a.fault.nth : a.matched == a.fault.nth;
  // Matters for plain faults alone, as a persistent one already hits from nth onwards. With nth 1,
  // short_to 10 and then_fail set, the first write is cut to 10 bytes and each later one fails
  // with that status, like a disk filling up.
  if (!hit && a.fault.then_fail && a.matched > a.fault.nth) {
    ++a.hits;
    // A new Fault rather than a copy of the armed one: a short_to carried over would make the
    // wrapper do another partial transfer instead of failing.
    Fault after;
    after.status = *a.fault.then_fail;
    return {true, after};
  }
  if (!hit) return {};
  ++a.hits;
  // The fault is copied out, so the wrapper can use it after mu_ is released even if another
  // thread rearms or disarms the operation.
  return {true, a.fault};
}

void FaultPlatform::remember_handle(File f, const std::string& path) {
  if (!f.valid()) return;
  std::lock_guard lock(mu_);
  // Assignment overwrites an entry left under the same handle value, so a reused value gets the
  // path of its latest open.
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

void FaultPlatform::set_journal_wanted(std::optional<bool> wanted) {
  std::lock_guard lock(mu_);
  journal_wanted_ = wanted;
}

// Nullopt and an empty string both mean that no path is installed. The override stays in force
// until clear_installed_config.
void FaultPlatform::set_installed_config(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  if (path && path->empty()) path.reset();
  // emplace fills the outer optional even when path holds nothing, which keeps "set to none" apart
  // from "not set".
  installed_config_.emplace(std::move(path));
}

void FaultPlatform::clear_installed_config() {
  std::lock_guard lock(mu_);
  installed_config_.reset();
}

std::optional<std::optional<std::string>> FaultPlatform::installed_config_override() const {
  std::lock_guard lock(mu_);
  return installed_config_;
}

void FaultPlatform::set_administrator(std::optional<bool> admin) {
  std::lock_guard lock(mu_);
  administrator_ = admin;
}

std::optional<bool> FaultPlatform::administrator_override() const {
  std::lock_guard lock(mu_);
  return administrator_;
}

// Three cases: nullopt lifts the override, an empty string makes the answer nullopt, and other
// text is the answer. This differs from set_installed_config, where nullopt is itself an answer.
void FaultPlatform::set_service_account(std::optional<std::string> words) {
  std::lock_guard lock(mu_);
  if (!words) {
    service_account_.reset();
    return;
  }
  if (words->empty()) {
    // Fills the outer optional with an empty inner one; assigning nullopt would empty the outer
    // one and bring back the real answer.
    service_account_.emplace(std::nullopt);
  } else {
    service_account_.emplace(std::move(*words));
  }
}

std::optional<std::optional<std::string>> FaultPlatform::service_account_override() const {
  std::lock_guard lock(mu_);
  return service_account_;
}

std::optional<bool> FaultPlatform::journal_wanted_override() const {
  std::lock_guard lock(mu_);
  return journal_wanted_;
}

// An empty list is an override too, meaning no networks; nullopt returns to the real list.
void FaultPlatform::set_network_categories(std::optional<std::vector<NetworkCategory>> networks) {
  std::lock_guard lock(mu_);
  network_categories_ = std::move(networks);
}

std::optional<std::vector<NetworkCategory>> FaultPlatform::network_categories_override() const {
  std::lock_guard lock(mu_);
  return network_categories_;
}

std::optional<std::optional<std::int64_t>> FaultPlatform::free_space_override() const {
  std::lock_guard lock(mu_);
  // The flag is needed because free_space_ alone cannot tell "unknown" from "not set". After
  // set_free_space(nullopt) the result is a filled outer optional with nothing in it, and after
  // set_free_space(0) it holds 0.
  if (!free_space_set_) return std::nullopt;
  return free_space_;
}

}  // namespace qn::test
