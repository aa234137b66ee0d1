/*
 * Backs the server's file and network calls with memory, so a harness can run server code in one
 * process and then inspect what it did. world() builds and installs the world once; each run then
 * calls clear(), sets up files or refill, runs the code and looks at files, written_paths, sent
 * and the log. An open handle is a key into a table that holds a path, a position and a mode,
 * while the bytes stay in files, so handles on one path share content but not position. A broken
 * expectation ends in check(), which aborts the process.
 */
#include "fuzz_world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/dirs.h"

namespace qn::fuzz {

void MemFs::clear() {
  files.clear();
  dirs.clear();
  written_paths.clear();
  // Handles a run left open are dropped too, and numbering restarts at 1, so the same input meets
  // the same handle values.
  open_.clear();
  next_ = 1;
}

// Gives null for a handle that was closed or never issued. The pointer refers into open_, so it
// must not be used after that handle is closed.
MemFs::Open* MemFs::find(File f) {
  auto it = open_.find(f.value);
  return it == open_.end() ? nullptr : &it->second;
}

File MemFs::fs_open_read(const std::string& path, Status* status) noexcept {
  if (!files.count(path)) {
    if (status) *status = {Err::not_found, 2};
    return {};
  }
  // Only an exclusive holder blocks a reader; any number of readers may share a path.
  for (const auto& [h, o] : open_) {
    if (o.path == path && o.exclusive) {
      if (status) *status = {Err::sharing, 11};
      return {};
    }
  }
  open_[next_] = Open{path, 0, false};
  if (status) *status = {};
  return File{next_++};
}

File MemFs::fs_open_exclusive(const std::string& path, Status& status) noexcept {
  // Stricter than opening for reading: any holder at all, reader or writer, refuses the open.
  for (const auto& [h, o] : open_) {
    if (o.path == path) {
      status = {Err::sharing, 11};
      return {};
    }
  }
  if (!files.count(path)) {
    // Indexing the map creates the empty file. An existing file skips this and keeps its bytes.
    files[path];
    written_paths.push_back(path);
  }
  open_[next_] = Open{path, 0, true};
  status = {};
  return File{next_++};
}

std::optional<std::int64_t> MemFs::fs_size(File f) noexcept {
  Open* o = find(f);
  if (!o) return std::nullopt;
  return static_cast<std::int64_t>(files[o->path].size());
}

Status MemFs::fs_seek(File f, std::int64_t offset) noexcept {
  Open* o = find(f);
  if (!o || offset < 0) return {Err::other, 22};
  // A position past the end is accepted: a read there gives zero bytes, and a write fills the gap
  // with zeros.
  o->pos = static_cast<std::size_t>(offset);
  return {};
}

Status MemFs::fs_truncate(File f, std::int64_t size) noexcept {
  Open* o = find(f);
  // Nothing the harnesses offer is near this; a bigger request is a fault worth seeing.
  if (!o || size < 0 || size > (std::int64_t{1} << 26)) return {Err::no_space, 28};
  files[o->path].resize(static_cast<std::size_t>(size));
  // The position moves to the new end, so the next write continues from there.
  o->pos = static_cast<std::size_t>(size);
  return {};
}

IoResult MemFs::fs_read(File f, void* buf, std::size_t n) noexcept {
  Open* o = find(f);
  if (!o) return {0, {Err::other, 9}};
  const std::string& data = files[o->path];
  // Reports end of file as zero bytes with a default status, and keeps the subtraction below from
  // wrapping when the position is past the end.
  if (o->pos >= data.size()) return {};
  const std::size_t k = std::min(n, data.size() - o->pos);
  std::memcpy(buf, data.data() + o->pos, k);
  o->pos += k;
  return {k, {}};
}

IoResult MemFs::fs_write(File f, const void* buf, std::size_t n) noexcept {
  Open* o = find(f);
  if (!o || !o->exclusive) return {0, {Err::other, 9}};
  std::string& data = files[o->path];
  // A write that would pass 64 MiB is refused whole, leaving bytes and position as they were.
  if (o->pos + n > (std::size_t{1} << 26)) return {0, {Err::no_space, 28}};
  // With 2 bytes held, position 5 and n 3, the file grows to 8 and bytes 2 to 4 become zero.
  if (data.size() < o->pos + n) data.resize(o->pos + n);
  std::memcpy(data.data() + o->pos, buf, n);
  o->pos += n;
  return {n, {}};
}

void MemFs::fs_close(File f) noexcept { open_.erase(f.value); }

AppendResult MemFs::fs_append(const std::string& path, std::string_view data,
                              bool line_start) noexcept {
  std::string& file = files[path];
  // The log is left out, so a run that only logs still shows an empty written_paths.
  if (path != kLogPath) written_paths.push_back(path);
  // Ends an unfinished last line first. The added newline is not counted in the size returned.
  if (line_start && !file.empty() && file.back() != '\n') file.push_back('\n');
  file.append(data);
  return {{}, data.size()};
}

Status MemFs::fs_make_dir(const std::string& path) noexcept {
  if (dirs.count(path) || files.count(path)) return {Err::exists, 17};
  dirs.insert(path);
  written_paths.push_back(path);
  return {};
}

Status MemFs::fs_remove(const std::string& path) noexcept {
  // Any open handle blocks removal, even one that only reads.
  for (const auto& [h, o] : open_) {
    if (o.path == path) return {Err::sharing, 11};
  }
  return files.erase(path) ? Status{} : Status{Err::not_found, 2};
}

Status MemFs::fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept {
  if (!files.count(src)) return {Err::not_found, 2};
  if (files.count(dst) || dirs.count(dst)) return {Err::exists, 17};
  for (const auto& [h, o] : open_) {
    if (o.path == src && o.exclusive) return {Err::sharing, 11};
  }
  // src and dst differ here, since equal paths were refused above as existing, so the erase cannot
  // drop the moved bytes.
  files[dst] = std::move(files[src]);
  files.erase(src);
  written_paths.push_back(dst);
  return {};
}

bool MemFs::fs_exists(const std::string& path) noexcept {
  return files.count(path) || dirs.count(path);
}

std::optional<std::vector<DirEntry>> MemFs::fs_list_dir(const std::string& dir) noexcept {
  if (!dirs.count(dir)) return std::nullopt;
  const std::string prefix = dir + "/";
  std::vector<DirEntry> entries;
  // For "/photos", "/photos/a" counts, "/photos/a/b" does not because of its second slash, and
  // "/photos2/a" fails the prefix.
  auto direct = [&](const std::string& path) {
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           path.find('/', prefix.size()) == std::string::npos;
  };
  for (const std::string& d : dirs) {
    if (direct(d)) entries.push_back({d.substr(prefix.size()), true, false, 0, 0});
  }
  for (const auto& [path, bytes] : files) {
    if (direct(path)) {
      entries.push_back(
          {path.substr(prefix.size()), false, true, static_cast<std::int64_t>(bytes.size()), 0});
    }
  }
  return entries;
}

void ScriptNet::clear() {
  // Drops the last run's callback, which may refer to locals that are gone.
  refill = nullptr;
  chunk_sizes.clear();
  sent.clear();
  send_shut = false;
  closed = false;
  receives = 0;
  pending_.clear();
  pos_ = 0;
  chunk_index_ = 0;
  ended_ = false;
}

long ScriptNet::net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept {
  check(s.value == kConn.value && !closed, "receive on a socket that is not the open one");
  ++receives;
  if (pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
    // The end is sticky: once refill is absent, returns false or supplies nothing, each later
    // receive gives 0 without asking again.
    if (ended_ || !refill || !refill(pending_) || pending_.empty()) {
      ended_ = true;
      return 0;
    }
  }
  std::size_t k = std::min(n, pending_.size() - pos_);
  if (!chunk_sizes.empty()) {
    // With sizes 3 and 1 and 5 bytes pending, large reads return 3, 1 and 1. A peek advances
    // neither index nor position, so the next read sees the same bytes under the same cap.
    k = std::min(k, chunk_sizes[chunk_index_ % chunk_sizes.size()]);
    if (!peek) ++chunk_index_;
  }
  std::memcpy(buf, pending_.data() + pos_, k);
  if (!peek) pos_ += k;
  return static_cast<long>(k);
}

long ScriptNet::net_send(Socket s, const void* buf, std::size_t n) noexcept {
  check(s.value == kConn.value && !closed && !send_shut, "send after shutdown or close");
  sent.append(static_cast<const char*>(buf), n);
  return static_cast<long>(n);
}

World::World() : sys(*os_platform().sys) {
  // Copies the whole platform record, then swaps three parts; the others, crypto among them, stay
  // the operating system's. The pointers refer to this object's members, so a World must not be
  // moved or copied.
  record = os_platform();
  record.fs = &fs;
  record.net = &net;
  record.sys = &sys;
}

void World::clear() {
  sys.jump_an_hour();
  fs.clear();
  net.clear();
  // Must follow fs.clear(), which empties dirs.
  fs.dirs.insert(kDataDir);
  fs.dirs.insert(std::string(kDataDir) + "/state");
}

std::vector<std::string> World::log_lines() const {
  std::vector<std::string> lines;
  auto it = fs.files.find(kLogPath);
  if (it == fs.files.end()) return lines;
  const std::string& log = it->second;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find("\r\n", start);
    // A last line without CR LF runs to the end of the log; start then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = log.size();
    // "YYYY-MM-DD hh:mm:ss  " is 21 bytes.
    lines.push_back(end - start > 21 ? log.substr(start + 21, end - start - 21) : std::string());
    start = end + 2;
  }
  return lines;
}

World& world() {
  static World* w = [] {
    auto* made = new World();
    // Static, so the installation outlives this lambda. The World is never deleted, so the record
    // stays valid until the process exits.
    static ScopedPlatform installed(made->record);
    set_host_dirs(HostDirs{kDataDir, kConfigPath, kDataDir});
    made->record.crypto->crypto_open_provider();
    return made;
  }();
  return *w;
}

std::vector<std::size_t> chunk_sizes_from(const std::string& bytes, std::size_t max_size) {
  std::vector<std::size_t> sizes;
  // Byte 0 gives 1 and, with max_size 600, byte 255 gives 256. No size is ever 0, which a receive
  // would report as the peer closing. max_size must not be 0.
  for (unsigned char b : bytes) sizes.push_back(1 + b % max_size);
  return sizes;
}

void check(bool cond, const char* what, const std::string& data) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!data.empty()) {
    std::fprintf(stderr, "  data (%zu bytes): ", data.size());
    for (unsigned char c : data.substr(0, 400)) {
      // The backslash is escaped as well, so a literal "\x41" in the data cannot be mistaken for
      // an escaped byte.
      if (c >= 32 && c < 127 && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

}  // namespace qn::fuzz
