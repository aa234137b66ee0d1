// The world a fuzz harness runs the server's code in: files in memory, one scripted peer,
// no helper threads. Every run starts from clear(), so no run leaks into the next and a
// crash reproduces from its input alone. Crypto and the clock are the operating system's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"

namespace qn::fuzz {

// The directories the harnesses give the server ('/' separated, as the linux layer spells
// paths): program and data directory "/qn", received files below "/photos".
inline constexpr const char* kDataDir = "/qn";
inline constexpr const char* kConfigPath = "/qn/quill_nest.cfg";
inline constexpr const char* kLogPath = "/qn/quill_nest.log";

// A file system held in a map: path -> bytes. Only what the server's code does with files
// is modelled: exclusive opens refuse a second holder, renames never replace.
class MemFs final : public Fs {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  // Every path the code created, wrote, made or renamed something to, in call order.
  std::vector<std::string> written_paths;

  void clear();
  std::size_t open_count() const { return open_.size(); }

  File fs_open_read(const std::string& path, Status* status) noexcept override;
  File fs_open_exclusive(const std::string& path, Status& status) noexcept override;
  std::optional<std::int64_t> fs_size(File f) noexcept override;
  Status fs_seek(File f, std::int64_t offset) noexcept override;
  Status fs_truncate(File f, std::int64_t size) noexcept override;
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override;
  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override;
  Status fs_set_mtime(File, std::int64_t) noexcept override { return {}; }
  Status fs_flush(File) noexcept override { return {}; }
  Status fs_flush_dir(const std::string&) noexcept override { return {}; }
  void fs_start_writeback(File, std::int64_t, std::int64_t) noexcept override {}
  void fs_close(File f) noexcept override;
  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override;
  Status fs_make_dir(const std::string& path) noexcept override;
  Status fs_remove(const std::string& path) noexcept override;
  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override;
  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override {
    return fs_rename_noreplace(src, dst);
  }
  // Only pairing a phone replaces a file or makes a new one for it; the server never does.
  Status fs_replace(const std::string&, const std::string&) noexcept override {
    return {Err::other, 1};
  }
  File fs_create_new(const std::string&, const std::string&, Status& status) noexcept override {
    status = {Err::other, 1};
    return {};
  }
  Status fs_make_private(const std::string&) noexcept override { return {}; }
  bool fs_exists(const std::string& path) noexcept override;
  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override;
  NameLimit fs_name_limit(const std::string&) noexcept override { return {}; }
  std::optional<std::int64_t> fs_free_space(const std::string&) noexcept override {
    return std::int64_t{1} << 40;
  }
  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    return path;
  }
  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override {
    status = {};
    return path;
  }
  // The codes of the build's own layer, so log lines read as they would on it.
  std::uint32_t fs_condition_code(FsCondition c) noexcept override {
    return os_platform().fs->fs_condition_code(c);
  }

 private:
  struct Open {
    std::string path;
    std::size_t pos = 0;
    bool exclusive = false;
  };
  Open* find(File f);
  std::map<std::intptr_t, Open> open_;
  std::intptr_t next_ = 1;
};

// One connected peer. The bytes it sends come from refill, asked for whenever everything
// handed out so far has been read; each receive returns at most the next size of
// chunk_sizes (cycled), so lines arrive split wherever the input says. What the server sends
// collects in sent.
class ScriptNet final : public Net {
 public:
  static constexpr Socket kConn{7};

  // Gives the next bytes the peer sends; false when the peer has nothing more and closes.
  std::function<bool(std::string& next)> refill;
  std::vector<std::size_t> chunk_sizes;  // empty: whole receives
  std::string sent;
  bool send_shut = false;
  bool closed = false;
  std::size_t receives = 0;

  void clear();

  void net_startup() noexcept override {}
  Socket net_socket(SockKind) noexcept override { return {}; }
  void net_set_listen_options(Socket, SockKind) noexcept override {}
  Status net_bind(Socket, const std::string&, int) noexcept override { return {Err::other, 1}; }
  Status net_listen(Socket, int) noexcept override { return {Err::other, 1}; }
  // The peer's bytes are always there to be read (or its end is).
  int net_wait_readable(std::span<const Socket> socks, int,
                        std::span<bool> ready) noexcept override {
    for (std::size_t i = 0; i < socks.size() && i < ready.size(); ++i) ready[i] = true;
    return static_cast<int>(socks.size());
  }
  Socket net_accept(Socket) noexcept override { return {}; }
  long net_recvfrom(Socket, void*, std::size_t, PeerAddr&) noexcept override { return -1; }
  void net_sendto(Socket, const void*, std::size_t, const PeerAddr&) noexcept override {}
  void net_set_timeouts(Socket, int) noexcept override {}
  std::optional<std::string> net_peer_ip(Socket) noexcept override { return "10.0.0.9"; }
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override;
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override;
  int net_local_port(Socket) noexcept override { return -1; }
  void net_shutdown_send(Socket) noexcept override { send_shut = true; }
  void net_close(Socket) noexcept override { closed = true; }

 private:
  std::string pending_;
  std::size_t pos_ = 0;
  std::size_t chunk_index_ = 0;
  bool ended_ = false;
};

// The operating system's clock and names, but no threads: the upload digests inline. The
// monotonic clock jumps an hour at every clear(), so no time window (wrong keys, penalties,
// log lines) reaches from one run into the next.
class NoThreadSys final : public ForwardingSys {
 public:
  explicit NoThreadSys(Sys& real) : ForwardingSys(real) {}
  void jump_an_hour() { offset_ms_ += 3600000; }
  std::uint64_t sys_tick_ms() noexcept override {
    return ForwardingSys::sys_tick_ms() + offset_ms_;
  }
  void sys_sleep_ms(int) noexcept override {}
  bool sys_start_thread(std::function<void()>) noexcept override { return false; }
  std::optional<std::string> sys_exe_path() noexcept override { return "/qn/quill_nest"; }
  std::optional<std::string> sys_shared_pictures_dir() noexcept override { return std::nullopt; }
  char sys_path_separator() noexcept override { return '/'; }

 private:
  std::uint64_t offset_ms_ = 0;
};

// The installed world; one per harness process, made on the first run.
struct World {
  MemFs fs;
  ScriptNet net;
  NoThreadSys sys;
  Platform record;

  World();
  // Empties files and peer; the directories "/qn" and "/qn/state" exist afterwards.
  void clear();
  // The log's lines (without their time stamps and CR LF).
  std::vector<std::string> log_lines() const;
};

// The world, installed as the current platform on first use.
World& world();

// Chunk sizes 1..n from bytes (each byte gives one size), for splitting a peer's stream.
std::vector<std::size_t> chunk_sizes_from(const std::string& bytes, std::size_t max_size);

// Aborts with the message (and the data, escaped) when cond is false; libFuzzer then keeps
// the input that broke the invariant.
void check(bool cond, const char* what, const std::string& data = {});

}  // namespace qn::fuzz
