// A platform double for tests: it forwards every call to the operating system's own layer
// (through the forwarding bases of platform/forwarding.h) and lets a test make chosen calls
// fail, come up short, or report chosen values. Unarmed, it passes the platform contract
// tests like the real layer.
//
//   qn::test::FaultPlatform fp;
//   qn::ScopedPlatform use(fp.platform());
//   fp.arm(Op::fs_write, {.nth = 3, .short_to = 10});      // 3rd write stores 10 bytes
//   fp.arm(Op::fs_append, {.status = {Err::other, 5}, .path_contains = "state"});
//
// Install it before any other thread uses the platform. Calls from any thread are counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qn::test {

enum class Op : int {
  fs_open_read,
  fs_open_exclusive,
  fs_create_new,
  fs_size,
  fs_seek,
  fs_truncate,
  fs_read,
  fs_write,
  fs_set_mtime,
  fs_flush,
  fs_flush_dir,
  fs_flush_file,
  fs_close,
  fs_append,
  fs_make_dir,
  fs_remove,
  fs_rename_noreplace,
  fs_move_noreplace,
  fs_replace,
  fs_exists,
  fs_free_space,
  fs_full_path,
  fs_real_path,
  fs_stat,
  net_socket,
  net_bind,
  net_listen,
  net_connect,
  net_connect_within,
  net_wait_readable,
  net_wake_open,
  net_accept,
  net_recvfrom,
  net_sendto,
  net_recv,
  net_send,
  net_shutdown_send,
  net_close,
  net_network_categories,
  crypto_mac_restart,
  crypto_random,
  sys_local_time,
  sys_start_thread,
  sys_exe_path,
  sys_report_event,
  svc_report_status,
  svc_journal,
  svc_publish_status_port,
  svc_published_status_port,
  sys_is_system_folder,
  svc_publish_config_path,
  svc_installed_config_path,
  count_
};

const char* op_name(Op op);

struct Fault {
  int nth = 1;              // the first matching call that is hit, counting from 1
  bool persistent = false;  // hit every matching call from nth on; else only the nth
  // What a hit call reports: its Status for fs calls that return one (and the code that log
  // lines name); other calls fail in their own way (invalid handle, nothing, -1, false).
  Status status{Err::other, 5};
  // Instead of failing, fs_read, fs_write, fs_append, net_recv and net_send go through with
  // at most this many bytes (a short transfer; fs_append writes that much of its data).
  std::optional<std::size_t> short_to = std::nullopt;
  // After the hit (one that is not persistent), every later matching call fails with this
  // status: a short write followed by a full disk, say.
  std::optional<Status> then_fail = std::nullopt;
  bool exists = true;  // the answer of a hit fs_exists
  // Only calls whose path (for handle calls: the path the handle was opened with) holds this
  // text match; others are passed through uncounted by this fault.
  std::string path_contains = {};
};

class FaultPlatform {
 public:
  FaultPlatform();  // wraps os_platform()
  ~FaultPlatform();
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  const Platform& platform() const noexcept { return platform_; }

  // One fault per operation; arming again replaces it and restarts its count.
  void arm(Op op, Fault fault);
  void disarm(Op op);
  // Calls fn on the calling thread at every call of op, before it goes on (whether a fault
  // hits it or not), with the call's path; for checking what holds at that moment. Set it
  // before the threads that make the calls start; an empty fn removes it.
  void watch(Op op, std::function<void(const std::string& path)> fn);
  // Makes fs_free_space report bytes (nothing: the query fails) instead of asking the OS.
  void set_free_space(std::optional<std::int64_t> bytes);
  void clear_free_space();
  // Makes fs_name_limit report limit instead of asking the OS.
  void set_name_limit(NameLimit limit);
  // Makes svc_journal_wanted report wanted (nothing: ask the OS layer).
  void set_journal_wanted(std::optional<bool> wanted);
  // Makes net_network_categories report networks (nothing: ask the OS layer). A hit of an
  // armed net_network_categories reports none, as a system that cannot say does.
  void set_network_categories(std::optional<std::vector<NetworkCategory>> networks);
  // Makes svc_installed_config_path report path (an empty one: none) instead of asking the
  // OS layer; clear_installed_config asks it again.
  void set_installed_config(std::optional<std::string> path);
  void clear_installed_config();
  // Makes sys_is_administrator report admin (nothing: ask the OS layer).
  void set_administrator(std::optional<bool> admin);
  // Makes svc_as_service_account report words (an empty text: none; nothing: ask the OS
  // layer).
  void set_service_account(std::optional<std::string> words);

  // Every call of op so far, whether it was hit or not.
  int calls(Op op) const;
  // How many calls the fault armed on op has hit.
  int hits(Op op) const;
  // The path (or for handle calls the handle's path) of every call of op, in order.
  std::vector<std::string> paths(Op op) const;
  // svc_report_status and svc_journal keep their text as the call's path, and are never
  // passed on: a test's lines reach no real service manager or journal.
  // svc_publish_status_port keeps the port's number ("none" for the removal) as the path; a
  // hit fails with the fault's status. A hit svc_published_status_port reads nothing.
  // svc_publish_config_path keeps its path ("none" for the removal) and fails with the
  // fault's status when hit; a hit svc_installed_config_path reads nothing. A hit
  // sys_is_system_folder says the folder (its path) is a system folder.

  // Used by the forwarding classes.
  struct Decision {
    bool hit = false;
    Fault fault;
  };
  Decision enter(Op op, const std::string* path);
  void remember_handle(File f, const std::string& path);
  void forget_handle(File f);
  std::string handle_path(File f) const;
  std::optional<std::optional<std::int64_t>> free_space_override() const;
  std::optional<NameLimit> name_limit_override() const;
  std::optional<bool> journal_wanted_override() const;
  std::optional<std::vector<NetworkCategory>> network_categories_override() const;
  std::optional<std::optional<std::string>> installed_config_override() const;
  std::optional<bool> administrator_override() const;
  std::optional<std::optional<std::string>> service_account_override() const;

 private:
  struct Armed {
    Fault fault;
    int matched = 0;
    int hits = 0;
  };

  mutable std::mutex mu_;
  std::array<int, static_cast<std::size_t>(Op::count_)> calls_{};
  std::array<std::vector<std::string>, static_cast<std::size_t>(Op::count_)> paths_;
  std::map<Op, Armed> armed_;
  std::array<std::function<void(const std::string&)>, static_cast<std::size_t>(Op::count_)>
      watchers_;
  std::map<std::intptr_t, std::string> handles_;
  bool free_space_set_ = false;
  std::optional<std::int64_t> free_space_;
  std::optional<NameLimit> name_limit_;
  std::optional<bool> journal_wanted_;
  std::optional<std::vector<NetworkCategory>> network_categories_;
  std::optional<std::optional<std::string>> installed_config_;
  std::optional<bool> administrator_;
  std::optional<std::optional<std::string>> service_account_;

  const Platform& real_;
  std::unique_ptr<Net> net_;
  std::unique_ptr<Fs> fs_;
  std::unique_ptr<Crypto> crypto_;
  std::unique_ptr<Sys> sys_;
  std::unique_ptr<Service> svc_;
  Platform platform_;
};

}  // namespace qn::test
