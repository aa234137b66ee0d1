// Forwarding bases: every call goes on to another instance of the same interface, so a
// double or a wrapper derives from one and overrides only the calls it changes. An
// override that wants the ordinary behaviour calls the base's own method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/sys.h"
#include "platform/types.h"

namespace qn {

// Five wrappers share one shape: a reference to the target fixed at construction, and one-line
// overrides that hand the arguments to the target's method of the same name and return its result
// as it came. They add no state, lock, retry or check, so preconditions, failure values and thread
// rules stay those of the target. Control runs one way: the caller enters the wrapper, the wrapper
// enters the target, and calls the target makes on itself do not come back through the wrapper's
// overrides. The target must outlive the wrapper. The methods are noexcept, so an override must be
// too, and an exception that escapes one ends the process.
class ForwardingNet : public Net {
 public:
  explicit ForwardingNet(Net& target) noexcept : target_(target) {}
  // Lets a derived class or its user reach the wrapped instance past the overrides. The const
  // covers the wrapper alone; the instance returned can still be changed.
  Net& target() const noexcept { return target_; }

  void net_startup() noexcept override { target_.net_startup(); }
  // The handle is the target's own. An override that hands out sockets of its own making must also
  // override the calls that take a Socket, or the target receives a handle it did not issue.
  Socket net_socket(SockKind kind) noexcept override { return target_.net_socket(kind); }
  void net_set_listen_options(Socket s, SockKind kind) noexcept override {
    target_.net_set_listen_options(s, kind);
  }
  Status net_bind(Socket s, const std::string& ipv4, int port) noexcept override {
    return target_.net_bind(s, ipv4, port);
  }
  Status net_listen(Socket s, int backlog) noexcept override {
    return target_.net_listen(s, backlog);
  }
  Status net_connect(Socket s, const std::string& ipv4, int port) noexcept override {
    return target_.net_connect(s, ipv4, port);
  }
  // Forwarded to the target's timed connect, not built on net_connect, so a derived class that
  // changes net_connect alone leaves this path as it was. A double that refuses connections needs
  // both.
  Status net_connect_within(Socket s, const std::string& ipv4, int port,
                            int timeout_ms) noexcept override {
    return target_.net_connect_within(s, ipv4, port, timeout_ms);
  }
  // Both spans are views, so the target reads the caller's socket array and writes its answers
  // straight into the caller's ready array; nothing is copied back here. An override that passes a
  // different socket list must map the ready flags to the caller's positions itself.
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    return target_.net_wait_readable(socks, timeout_ms, ready);
  }
  Socket net_wake_open() noexcept override { return target_.net_wake_open(); }
  void net_wake(Socket w) noexcept override { target_.net_wake(w); }
  void net_wake_clear(Socket w) noexcept override { target_.net_wake_clear(w); }
  // Sockets enter through net_socket, net_wake_open and this call. A wrapper that tracks open
  // handles must watch all three, not net_socket alone, to match what it sees in net_close.
  Socket net_accept(Socket listener) noexcept override { return target_.net_accept(listener); }
  long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    return target_.net_recvfrom(s, buf, cap, from);
  }
  void net_sendto(Socket s, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    target_.net_sendto(s, buf, n, to);
  }
  Status net_set_broadcast(Socket s) noexcept override { return target_.net_set_broadcast(s); }
  // The address made here is read back by net_addr_ip and net_addr_port and used by net_sendto. A
  // double with its own layout for the address bytes has to replace these together, along with
  // net_recvfrom, which fills one in.
  std::optional<PeerAddr> net_make_addr(const std::string& ipv4, int port) noexcept override {
    return target_.net_make_addr(ipv4, port);
  }
  std::string net_addr_ip(const PeerAddr& a) noexcept override { return target_.net_addr_ip(a); }
  int net_addr_port(const PeerAddr& a) noexcept override { return target_.net_addr_port(a); }
  std::optional<std::string> net_resolve(const std::string& host) noexcept override {
    return target_.net_resolve(host);
  }
  std::vector<std::string> net_local_ipv4_addresses() noexcept override {
    return target_.net_local_ipv4_addresses();
  }
  std::vector<NetworkCategory> net_network_categories() noexcept override {
    return target_.net_network_categories();
  }
  void net_set_timeouts(Socket s, int ms) noexcept override { target_.net_set_timeouts(s, ms); }
  void net_set_send_buffer(Socket s, int bytes) noexcept override {
    target_.net_set_send_buffer(s, bytes);
  }
  std::optional<std::string> net_peer_ip(Socket s) noexcept override {
    return target_.net_peer_ip(s);
  }
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    return target_.net_recv(s, buf, n, peek);
  }
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    return target_.net_send(s, buf, n);
  }
  int net_local_port(Socket s) noexcept override { return target_.net_local_port(s); }
  void net_shutdown_send(Socket s) noexcept override { target_.net_shutdown_send(s); }
  void net_close(Socket s) noexcept override { target_.net_close(s); }

 private:
  // Not owned. Being a reference it cannot be pointed elsewhere, which also rules out assigning
  // one wrapper to another; a copy shares the same target.
  Net& target_;
};

// Fs has two methods with default bodies, fs_flush_file and fs_stat. Both are overridden here as
// well, since the compiler would not complain if they were left out and the wrapper would then
// quietly behave differently from its target.
class ForwardingFs : public Fs {
 public:
  explicit ForwardingFs(Fs& target) noexcept : target_(target) {}
  Fs& target() const noexcept { return target_; }

  // Default arguments follow the static type of the object, not the override that runs, so the
  // nullptr is repeated here for callers that hold a ForwardingFs. A derived override needs it
  // again if it is called through its own type.
  File fs_open_read(const std::string& path, Status* status = nullptr) noexcept override {
    return target_.fs_open_read(path, status);
  }
  File fs_open_exclusive(const std::string& path, Status& status) noexcept override {
    return target_.fs_open_exclusive(path, status);
  }
  File fs_create_new(const std::string& path, const std::string& like,
                     Status& status) noexcept override {
    return target_.fs_create_new(path, like, status);
  }
  std::optional<std::int64_t> fs_size(File f) noexcept override { return target_.fs_size(f); }
  Status fs_seek(File f, std::int64_t offset) noexcept override {
    return target_.fs_seek(f, offset);
  }
  Status fs_truncate(File f, std::int64_t size) noexcept override {
    return target_.fs_truncate(f, size);
  }
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    return target_.fs_read(f, buf, n);
  }
  // A short write passes through unchanged; there is no loop here. If 100 bytes are given and the
  // target stores 60, the caller gets bytes = 60 with an ok status and has to write the other 40.
  // A double can return such a result to exercise that path.
  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override {
    return target_.fs_write(f, buf, n);
  }
  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override {
    return target_.fs_set_mtime(f, unix_seconds);
  }
  Status fs_flush(File f) noexcept override { return target_.fs_flush(f); }
  Status fs_flush_dir(const std::string& dir) noexcept override {
    return target_.fs_flush_dir(dir);
  }
  // Goes to the target instead of running the default in Fs, which would open, flush and close
  // through this object. An override of fs_flush or fs_open_read therefore does not see these
  // flushes; a double that counts or fails flushes must override this method too.
  Status fs_flush_file(const std::string& path) noexcept override {
    return target_.fs_flush_file(path);
  }
  void fs_start_writeback(File f, std::int64_t offset, std::int64_t len) noexcept override {
    target_.fs_start_writeback(f, offset, len);
  }
  void fs_close(File f) noexcept override { target_.fs_close(f); }
  // Each call opens the file, writes once and closes it. An override that adds to data should
  // build the whole text first and make one base call, because between two calls another appender
  // could get in.
  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override {
    return target_.fs_append(path, data, line_start);
  }
  Status fs_make_dir(const std::string& path) noexcept override {
    return target_.fs_make_dir(path);
  }
  Status fs_remove(const std::string& path) noexcept override { return target_.fs_remove(path); }
  // The flush of dst's folder that this move promises happens behind the target, so an override of
  // fs_flush_dir does not see it. After fs_move_noreplace the caller makes that flush itself, and
  // it does pass through this wrapper.
  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override {
    return target_.fs_rename_noreplace(src, dst);
  }
  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override {
    return target_.fs_move_noreplace(src, dst);
  }
  Status fs_replace(const std::string& src, const std::string& dst) noexcept override {
    return target_.fs_replace(src, dst);
  }
  Status fs_make_private(const std::string& path) noexcept override {
    return target_.fs_make_private(path);
  }
  bool fs_exists(const std::string& path) noexcept override { return target_.fs_exists(path); }
  // An empty vector means a directory without entries, and nullopt one that could not be listed.
  // An override that filters entries must keep the two apart.
  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override {
    return target_.fs_list_dir(dir);
  }
  NameLimit fs_name_limit(const std::string& dir) noexcept override {
    return target_.fs_name_limit(dir);
  }
  // Without this override the default in Fs would answer nullopt for every path, even where the
  // target finds a file.
  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    return target_.fs_stat(path);
  }
  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    return target_.fs_free_space(dir);
  }
  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    return target_.fs_full_path(path);
  }
  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override {
    return target_.fs_real_path(path, status);
  }
  // An override that invents a failure for a taken name or an overlong path can ask here for the
  // native code to put in Status::code, so its log lines match real ones.
  std::uint32_t fs_condition_code(FsCondition c) noexcept override {
    return target_.fs_condition_code(c);
  }

 private:
  Fs& target_;
};

class ForwardingCrypto : public Crypto {
 public:
  // To stack wrappers, pass the inner one as a Crypto&. Given an argument typed as
  // ForwardingCrypto or a class derived from it, overload resolution picks the copy constructor,
  // and the new object forwards to the inner one's target, skipping the inner one's overrides.
  explicit ForwardingCrypto(Crypto& target) noexcept : target_(target) {}
  Crypto& target() const noexcept { return target_; }

  // Returns nothing, so an override that leaves out the base call gives no sign of it here; the
  // target's provider simply stays unopened.
  void crypto_open_provider() noexcept override { target_.crypto_open_provider(); }
  // The context belongs to the target and has to go back to it through crypto_mac_destroy. MacCtx
  // is opaque, so a wrapper that returns contexts of its own must override restart, feed, finish
  // and destroy with it.
  MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept override {
    return target_.crypto_mac_create(key, len);
  }
  bool crypto_mac_restart(MacCtx* ctx) noexcept override { return target_.crypto_mac_restart(ctx); }
  // There is no result to return, so a double that simulates a failed feed must remember it and
  // have crypto_mac_finish report false for that message.
  void crypto_mac_feed(MacCtx* ctx, const void* data, std::size_t len) noexcept override {
    target_.crypto_mac_feed(ctx, data, len);
  }
  bool crypto_mac_finish(MacCtx* ctx, std::uint8_t out[32]) noexcept override {
    return target_.crypto_mac_finish(ctx, out);
  }
  void crypto_mac_destroy(MacCtx* ctx) noexcept override { target_.crypto_mac_destroy(ctx); }
  bool crypto_random(void* buf, std::size_t n) noexcept override {
    return target_.crypto_random(buf, n);
  }

 private:
  // Destroying the wrapper does not touch the target, nor any context created through it.
  Crypto& target_;
};

class ForwardingSys : public Sys {
 public:
  explicit ForwardingSys(Sys& target) noexcept : target_(target) {}
  Sys& target() const noexcept { return target_; }

  // The clock calls are forwarded one by one. A double with a fake clock has to override this,
  // sys_unix_now, sys_tick_ms and sys_sleep_ms together, or parts of the program see different
  // times.
  CivilTime sys_local_now() noexcept override { return target_.sys_local_now(); }
  std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept override {
    return target_.sys_local_time(unix_seconds);
  }
  std::int64_t sys_unix_now() noexcept override { return target_.sys_unix_now(); }
  std::uint64_t sys_tick_ms() noexcept override { return target_.sys_tick_ms(); }
  void sys_sleep_ms(int ms) noexcept override { target_.sys_sleep_ms(ms); }
  // fn arrives by value and is moved on, which saves copying whatever it captured. It is spent
  // after this call, so an override that wants to run or keep the function must do so before
  // handing it over.
  bool sys_start_thread(std::function<void()> fn) noexcept override {
    return target_.sys_start_thread(std::move(fn));
  }
  std::optional<std::string> sys_exe_path() noexcept override { return target_.sys_exe_path(); }
  std::string sys_error_text(std::uint32_t code) noexcept override {
    return target_.sys_error_text(code);
  }
  std::optional<std::string> sys_shared_pictures_dir() noexcept override {
    return target_.sys_shared_pictures_dir();
  }
  char sys_path_separator() noexcept override { return target_.sys_path_separator(); }
  std::vector<std::string> sys_arguments(int argc, char** argv) noexcept override {
    return target_.sys_arguments(argc, argv);
  }
  std::optional<int> sys_terminal_columns(StdStream s) noexcept override {
    return target_.sys_terminal_columns(s);
  }
  void sys_write(StdStream s, std::string_view utf8) noexcept override {
    target_.sys_write(s, utf8);
  }
  long sys_read_stdin(void* buf, std::size_t n) noexcept override {
    return target_.sys_read_stdin(buf, n);
  }
  std::string sys_error_words(std::uint32_t code) noexcept override {
    return target_.sys_error_words(code);
  }
  // A plain function pointer carries no captured state, so an override that puts its own handler
  // in between must reach its data through something static. The target calls on_stop directly,
  // not through this wrapper.
  bool sys_watch_stop_requests(void (*on_stop)(Interrupt)) noexcept override {
    return target_.sys_watch_stop_requests(on_stop);
  }
  void sys_report_event(EventLevel level, std::uint32_t id,
                        std::string_view text) noexcept override {
    target_.sys_report_event(level, id, text);
  }
  std::optional<std::string> sys_common_programs_dir() noexcept override {
    return target_.sys_common_programs_dir();
  }
  bool sys_is_system_folder(const std::string& dir) noexcept override {
    return target_.sys_is_system_folder(dir);
  }
  bool sys_is_administrator() noexcept override { return target_.sys_is_administrator(); }

 private:
  Sys& target_;
};

class ForwardingService : public Service {
 public:
  explicit ForwardingService(Service& target) noexcept : target_(target) {}
  Service& target() const noexcept { return target_; }

  // The target runs main itself, so what happens inside does not pass through this object unless
  // main calls back into it.
  bool svc_dispatch(void (*main)()) noexcept override { return target_.svc_dispatch(main); }
  void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept override {
    target_.svc_register_ctrl(ctrl);
  }
  void svc_report(SvcState state) noexcept override { target_.svc_report(state); }
  // notes is the caller's own vector, passed on by reference, so what the target puts there
  // reaches the caller whatever Status comes back.
  Status svc_install(const ServiceRegistration& reg,
                     std::vector<std::string>& notes) noexcept override {
    return target_.svc_install(reg, notes);
  }
  Status svc_uninstall(bool remove, std::vector<std::string>& notes) noexcept override {
    return target_.svc_uninstall(remove, notes);
  }
  // The pointer is returned as the target gave it, without a copy. An override must return text
  // that outlives the call, such as a string literal, not the buffer of a local string.
  const char* svc_not_a_service_hint() noexcept override {
    return target_.svc_not_a_service_hint();
  }
  std::optional<std::string> svc_registered_elsewhere() noexcept override {
    return target_.svc_registered_elsewhere();
  }
  void svc_report_status(const std::string& text) noexcept override {
    target_.svc_report_status(text);
  }
  bool svc_journal_wanted() noexcept override { return target_.svc_journal_wanted(); }
  void svc_journal(const std::string& message) noexcept override { target_.svc_journal(message); }
  Status svc_publish_status_port(std::optional<std::uint16_t> port) noexcept override {
    return target_.svc_publish_status_port(port);
  }
  // Wider than the 16-bit port that svc_publish_status_port takes, so a caller should check the
  // range before narrowing: 65616 cut to 16 bits would read as port 80.
  std::optional<std::uint32_t> svc_published_status_port() noexcept override {
    return target_.svc_published_status_port();
  }
  Status svc_allow_public(const ServiceRegistration& reg, bool add,
                          std::vector<std::string>& notes) noexcept override {
    return target_.svc_allow_public(reg, add, notes);
  }
  bool svc_public_allowed() noexcept override { return target_.svc_public_allowed(); }
  // nullopt and an empty string are different arguments and reach the target as such; an override
  // must not fold one into the other.
  Status svc_publish_config_path(const std::optional<std::string>& path) noexcept override {
    return target_.svc_publish_config_path(path);
  }
  std::optional<std::string> svc_installed_config_path() noexcept override {
    return target_.svc_installed_config_path();
  }
  std::optional<std::string> svc_as_service_account() noexcept override {
    return target_.svc_as_service_account();
  }

 private:
  Service& target_;
};

}  // namespace qn
