/*
 * Simulates a disk in memory that can lose power between two operations. Files and folders are
 * nodes named by their index, and a node keeps both what running code sees (data, names) and what
 * has been flushed (durable, durable_names). The fs_ calls that change the disk first ask step(),
 * which counts them and cuts the power at the chosen count. restart() then rebuilds the tree from
 * the flushed halves plus whatever the CutImage lets through, while crash() keeps the unflushed
 * state too. One mutex guards it all, so private helpers expect it to be held.
 */
#include "support/powercut_fs.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/platform.h"

namespace qn::test {
namespace {

constexpr Status kNotFound{Err::not_found, 2};
constexpr Status kSharing{Err::sharing, 11};
constexpr Status kBadHandle{Err::other, 9};
constexpr Status kNotAFile{Err::other, 21};
constexpr Status kPowerGone{Err::other, 5};  // what a dead disk answers: an I/O error

// The code comes from the real OS layer, so it equals what fs_condition_code() returns to callers
// that compare the two.
Status exists_status() {
  return {Err::exists, os_platform().fs->fs_condition_code(FsCondition::exists)};
}

// The added '/' pushes out the last part. Empty parts and "." are dropped, so "/a//./b\c" gives a,
// b, c, and a leading slash makes no difference. ".." is kept as an ordinary name.
std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path + '/') {
    if (c == '/' || c == '\\') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The root must be node 0: locate(), fingerprint() and restart() all start there.
PowerCutFs::PowerCutFs() { new_node(true); }

// Returns an index, not a reference, because push_back may move the nodes. A Node& taken before
// this call must not be used after it. Nodes are not taken out on removal, so an index stays good
// until restart() or crash().
int PowerCutFs::new_node(bool dir) {
  Node n;
  n.dir = dir;
  n.touched = n.mtime = now();
  nodes_.push_back(std::move(n));
  return static_cast<int>(nodes_.size() - 1);
}

// Three outcomes matter to callers. If the entry exists, node is set. If just the last name is
// missing, node is negative but parent and name say where to create it: with only /a present,
// "/a/b" gives the parent a and the name b. If the way there is missing or runs through a file,
// both are negative. The root has a node but no parent.
PowerCutFs::Where PowerCutFs::locate(const std::string& path) const {
  const std::vector<std::string> parts = parts_of(path);
  Where w;
  if (parts.empty()) {
    w.node = 0;
    return w;
  }
  int at = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const Node& n = nodes_[static_cast<std::size_t>(at)];
    auto it = n.names.find(parts[i]);
    if (!n.dir || it == n.names.end()) return w;
    at = it->second;
  }
  if (!nodes_[static_cast<std::size_t>(at)].dir) return w;
  w.parent = at;
  w.name = parts.back();
  const auto& names = nodes_[static_cast<std::size_t>(at)].names;
  auto it = names.find(w.name);
  if (it != names.end()) w.node = it->second;
  return w;
}

// Called before an operation checks its arguments, so one that then fails with not found has still
// used up a count. With cut_after_ at 7, operations 6 and 7 go through and the next is refused and
// turns the power off. That refusal alone is traced; later ones return at the first test.
bool PowerCutFs::step(const char* what, const std::string& path) {
  if (!powered_) return false;
  if (cut_after_ >= 0 && ops_ >= cut_after_) {
    powered_ = false;
    trace_.push_back("power cut before: " + std::string(what) + " " + path);
    return false;
  }
  ++ops_;
  trace_.push_back(std::to_string(ops_) + ": " + what + " " + path);
  return true;
}

// Counts read handles as well as exclusive ones.
bool PowerCutFs::held(int node) const {
  return std::any_of(open_.begin(), open_.end(),
                     [&](const auto& o) { return o.second.node == node; });
}

// Gives nullptr for a closed handle and for one from before a restart() or crash(): both empty
// open_ but leave next_handle_ running, so an old number does not match a new handle.
PowerCutFs::Open* PowerCutFs::find(File f) {
  auto it = open_.find(f.value);
  return it == open_.end() ? nullptr : &it->second;
}

// Sets up a starting state: it bypasses step(), so nothing is counted or traced, and missing
// folders are made on the way.
void PowerCutFs::put_dir(const std::string& path) {
  std::lock_guard<std::mutex> hold(mu_);
  int at = 0;
  for (const std::string& part : parts_of(path)) {
    auto it = nodes_[static_cast<std::size_t>(at)].names.find(part);
    int next;
    if (it != nodes_[static_cast<std::size_t>(at)].names.end()) {
      next = it->second;
    } else {
      next = new_node(true);
      nodes_[static_cast<std::size_t>(at)].names[part] = next;
    }
    // Settles all names in this folder, including earlier ones not yet flushed. For "/a/b" that
    // covers the root and a, but not the contents of b.
    nodes_[static_cast<std::size_t>(at)].durable_names = nodes_[static_cast<std::size_t>(at)].names;
    at = next;
  }
}

void PowerCutFs::put_file(const std::string& path, const std::string& bytes) {
  const std::vector<std::string> parts = parts_of(path);
  std::string dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir += "/" + parts[i];
  // Must come before the lock below, since put_dir() takes the same non-recursive mutex.
  put_dir(dir);
  std::lock_guard<std::mutex> hold(mu_);
  const Where w = locate(path);
  // An existing file keeps its node, so handles already open on it see the new bytes.
  const int n = w.node >= 0 ? w.node : new_node(false);
  nodes_[static_cast<std::size_t>(n)].data = nodes_[static_cast<std::size_t>(n)].durable = bytes;
  // Taken after new_node(), which may have moved the nodes.
  Node& parent = nodes_[static_cast<std::size_t>(w.parent)];
  parent.names[w.name] = n;
  parent.durable_names = parent.names;
}

void PowerCutFs::cut_after(std::int64_t ops) {
  std::lock_guard<std::mutex> hold(mu_);
  // The limit is kept as an absolute count: with 4 operations done, cut_after(3) stores 7. Zero
  // refuses the very next operation, and a negative value cancels the cut.
  cut_after_ = ops < 0 ? -1 : ops_ + ops;
}

bool PowerCutFs::powered() const {
  std::lock_guard<std::mutex> hold(mu_);
  return powered_;
}

std::int64_t PowerCutFs::ops() const {
  std::lock_guard<std::mutex> hold(mu_);
  return ops_;
}

std::vector<std::string> PowerCutFs::trace() const {
  std::lock_guard<std::mutex> hold(mu_);
  return trace_;
}

// A full copy, so one recorded state can be passed to restart() again and again with different
// images.
PowerCutFs::Disk PowerCutFs::disk() const {
  std::lock_guard<std::mutex> hold(mu_);
  return nodes_;
}

// disk() has released the mutex by the time the other overload takes it.
void PowerCutFs::restart(const CutImage& image) { restart(disk(), image); }

// Covers names, kinds and contents as seen now, not times, flushed halves or node numbers, so two
// disks with the same tree agree even if they were built in a different order. std::hash values
// are comparable only within one run of the program.
std::size_t PowerCutFs::fingerprint() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::string text;
  std::function<void(int, const std::string&)> walk = [&](int node, const std::string& at) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    if (!n.dir) {
      // The size in front marks where the contents end, so file bytes that look like another entry
      // do not pass for one.
      text += "f " + at + " " + std::to_string(n.data.size()) + "\n" + n.data;
      return;
    }
    text += "d " + at + "\n";
    for (const auto& [name, child] : n.names) walk(child, at + "/" + name);
  };
  walk(0, "");
  return std::hash<std::string>{}(text);
}

void PowerCutFs::restart(const Disk& at_cut, const CutImage& image) {
  std::lock_guard<std::mutex> hold(mu_);
  const Disk& nodes = at_cut;
  Disk kept;
  std::map<int, int> copied;  // old node -> new one: a file reached by two names stays one
  std::function<int(int)> copy = [&](int old) -> int {
    if (auto it = copied.find(old); it != copied.end()) return it->second;
    const Node& from = nodes[static_cast<std::size_t>(old)];
    // The slot is reserved and recorded before the children are copied, which gives the root
    // number 0. The node itself is built in a local, because the recursion grows kept and would
    // invalidate a reference into it.
    const int made = static_cast<int>(kept.size());
    copied[old] = made;
    kept.emplace_back();
    Node to;
    to.dir = from.dir;
    to.mtime = from.mtime;
    to.touched = from.touched;
    if (from.dir) {
      // Starts from the flushed names. Take a replace of d by s cut before its folder flush:
      // flushed {s:1, d:2}, seen {d:1}. The flushed names give back both old files, all gives
      // {d:1}, and ghosts gives {s:1, d:1}, the seen entry winning where both have the name.
      std::map<std::string, int> names = from.durable_names;
      if (image.names == NamesAfterCut::all) names = from.names;
      if (image.names == NamesAfterCut::ghosts) {
        for (const auto& [name, node] : from.names) names[name] = node;
      }
      for (const auto& [name, node] : names) to.names[name] = copy(node);
    } else {
      const std::string& done = from.durable;
      const std::string& now_seen = from.data;
      to.data = done;
      // Example: 4 bytes flushed and 10 seen, so grown is 6. zero_tail keeps the 4 and adds 6 zero
      // bytes; torn takes the first 7 seen bytes, which includes any unflushed overwriting of the
      // first 4.
      if (now_seen.size() > done.size()) {
        const std::size_t grown = now_seen.size() - done.size();
        if (image.data == DataAfterCut::zero_tail) to.data.append(grown, '\0');
        if (image.data == DataAfterCut::torn) to.data = now_seen.substr(0, done.size() + grown / 2);
      } else if (image.data == DataAfterCut::torn) {
        to.data = now_seen;
      }
    }
    // What came back is by definition on the disk, so a second cut with no changes in between
    // loses nothing more.
    to.durable = to.data;
    to.durable_names = to.names;
    kept[static_cast<std::size_t>(made)] = std::move(to);
    return made;
  };
  copy(0);
  nodes_ = std::move(kept);
  // From here on it is a fresh start: old handles are dead and no cut is armed, so recovery code
  // runs undisturbed unless cut_after() is called again.
  open_.clear();
  ops_ = 0;
  cut_after_ = -1;
  powered_ = true;
  trace_.clear();
}

void PowerCutFs::crash() { crash(disk()); }

// Models the program dying while the disk keeps power. Unflushed data and names stay visible, but
// the flushed halves are kept apart, so a later restart() can still lose them.
void PowerCutFs::crash(const Disk& at_crash) {
  std::lock_guard<std::mutex> hold(mu_);
  nodes_ = at_crash;
  open_.clear();
  ops_ = 0;
  cut_after_ = -1;
  powered_ = true;
  trace_.clear();
}

// Looks at the current contents, flushed or not, and works with the power off.
std::optional<std::string> PowerCutFs::read(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mu_);
  const Where w = locate(path);
  if (w.node < 0 || nodes_[static_cast<std::size_t>(w.node)].dir) return std::nullopt;
  return nodes_[static_cast<std::size_t>(w.node)].data;
}

// Keys are rebuilt from the parts, so they start with "/" and use forward slashes however dir was
// written. A missing folder, or a file given as dir, yields an empty map.
std::map<std::string, std::string> PowerCutFs::files_below(const std::string& dir) const {
  std::lock_guard<std::mutex> hold(mu_);
  std::map<std::string, std::string> out;
  const Where w = locate(dir);
  if (w.node < 0) return out;
  std::string base;
  for (const std::string& part : parts_of(dir)) base += "/" + part;
  std::function<void(int, const std::string&)> walk = [&](int node, const std::string& at) {
    for (const auto& [name, child] : nodes_[static_cast<std::size_t>(node)].names) {
      const Node& c = nodes_[static_cast<std::size_t>(child)];
      if (c.dir) walk(child, at + "/" + name);
      else out[at + "/" + name] = c.data;
    }
  };
  walk(w.node, base);
  return out;
}

// Does not go through step(): opening for reading changes nothing, so it is no point for a cut.
// Readers may share a file with each other but not with an exclusive handle.
File PowerCutFs::fs_open_read(const std::string& path, Status* status) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  Status st;
  const Where w = powered_ ? locate(path) : Where{};
  if (!powered_) st = kPowerGone;
  else if (w.node < 0) st = kNotFound;
  else if (nodes_[static_cast<std::size_t>(w.node)].dir) st = kNotAFile;
  for (const auto& [h, o] : open_) {
    if (st.ok() && o.node == w.node && o.exclusive) st = kSharing;
  }
  if (status) *status = st;
  if (!st.ok()) return {};
  open_[next_handle_] = Open{w.node, 0, false};
  return File{next_handle_++};
}

File PowerCutFs::fs_open_exclusive(const std::string& path, Status& status) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("open exclusive", path)) {
    status = kPowerGone;
    return {};
  }
  const Where w = locate(path);
  // Both must be negative: a missing file in an existing folder is created below, and the root,
  // which has no parent, goes on to the folder test.
  if (w.parent < 0 && w.node < 0) {
    status = kNotFound;
    return {};
  }
  if (w.node >= 0 && (nodes_[static_cast<std::size_t>(w.node)].dir || held(w.node))) {
    status = nodes_[static_cast<std::size_t>(w.node)].dir ? kNotAFile : kSharing;
    return {};
  }
  int node = w.node;
  if (node < 0) {
    node = new_node(false);
    // The name is added to names alone. Until the folder is flushed, a restart from flushed names
    // does not show the file.
    nodes_[static_cast<std::size_t>(w.parent)].names[w.name] = node;
  }
  status = {};
  open_[next_handle_] = Open{node, 0, true};
  return File{next_handle_++};
}

File PowerCutFs::fs_create_new(const std::string& path, const std::string&,
                               Status& status) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("create new", path)) {
    status = kPowerGone;
    return {};
  }
  const Where w = locate(path);
  // The node is looked at first, so an existing entry, folder or file, reports exists. The second
  // argument is ignored.
  if (w.node >= 0 || w.parent < 0) {
    status = w.node >= 0 ? exists_status() : kNotFound;
    return {};
  }
  const int node = new_node(false);
  nodes_[static_cast<std::size_t>(w.parent)].names[w.name] = node;
  status = {};
  open_[next_handle_] = Open{node, 0, true};
  return File{next_handle_++};
}

std::optional<std::int64_t> PowerCutFs::fs_size(File f) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  Open* o = find(f);
  if (!o || !powered_) return std::nullopt;
  return static_cast<std::int64_t>(nodes_[static_cast<std::size_t>(o->node)].data.size());
}

// Seeking past the end is allowed: a read there returns nothing and a write fills the gap with
// zeros. Negative offsets are refused before the cast would turn them into huge ones.
Status PowerCutFs::fs_seek(File f, std::int64_t offset) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  Open* o = find(f);
  if (!powered_) return kPowerGone;
  if (!o || offset < 0) return kBadHandle;
  o->pos = static_cast<std::size_t>(offset);
  return {};
}

Status PowerCutFs::fs_truncate(File f, std::int64_t size) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("truncate", std::to_string(size))) return kPowerGone;
  Open* o = find(f);
  if (!o || !o->exclusive || size < 0) return kBadHandle;
  // Growing adds zero bytes. The flushed copy is untouched, so a cut before fs_flush() can bring
  // the old length back.
  nodes_[static_cast<std::size_t>(o->node)].data.resize(static_cast<std::size_t>(size));
  nodes_[static_cast<std::size_t>(o->node)].touched = now();
  o->pos = static_cast<std::size_t>(size);
  return {};
}

IoResult PowerCutFs::fs_read(File f, void* buf, std::size_t n) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  Open* o = find(f);
  if (!powered_) return {0, kPowerGone};
  if (!o) return {0, kBadHandle};
  const std::string& data = nodes_[static_cast<std::size_t>(o->node)].data;
  // The end of the file is zero bytes with an ok status. The test also keeps the subtraction below
  // from wrapping when the position is past the end.
  if (o->pos >= data.size()) return {};
  const std::size_t k = std::min(n, data.size() - o->pos);
  std::memcpy(buf, data.data() + o->pos, k);
  o->pos += k;
  return {k, {}};
}

// Stores all n bytes or none, as a cut falls between operations; half-written data appears through
// DataAfterCut::torn at restart.
IoResult PowerCutFs::fs_write(File f, const void* buf, std::size_t n) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("write", std::to_string(n) + " bytes")) return {0, kPowerGone};
  Open* o = find(f);
  if (!o || !o->exclusive) return {0, kBadHandle};
  Node& node = nodes_[static_cast<std::size_t>(o->node)];
  // Writing 4 bytes at position 8 of a 5-byte file grows it to 12, with bytes 5 to 7 zero.
  if (node.data.size() < o->pos + n) node.data.resize(o->pos + n);
  std::memcpy(node.data.data() + o->pos, buf, n);
  o->pos += n;
  node.touched = now();
  return {n, {}};
}

Status PowerCutFs::fs_set_mtime(File f, std::int64_t unix_seconds) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("set mtime", std::to_string(unix_seconds))) return kPowerGone;
  Open* o = find(f);
  if (!o) return kBadHandle;
  // Times have no flushed half: restart() keeps the value as it stood at the cut.
  nodes_[static_cast<std::size_t>(o->node)].mtime = unix_seconds;
  return {};
}

// Settles the contents but not the name. A new file that is flushed while its folder is not is
// still gone after a restart from flushed names.
Status PowerCutFs::fs_flush(File f) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("flush file", "")) return kPowerGone;
  Open* o = find(f);
  if (!o) return kBadHandle;
  Node& node = nodes_[static_cast<std::size_t>(o->node)];
  node.durable = node.data;
  return {};
}

// Settles the names directly in this folder, not those in subfolders nor the contents of files.
Status PowerCutFs::fs_flush_dir(const std::string& dir) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("flush folder", dir)) return kPowerGone;
  const Where w = locate(dir);
  if (w.node < 0 || !nodes_[static_cast<std::size_t>(w.node)].dir) return kNotFound;
  Node& node = nodes_[static_cast<std::size_t>(w.node)];
  node.durable_names = node.names;
  return {};
}

// Works without power and flushes nothing; an unknown handle is ignored.
void PowerCutFs::fs_close(File f) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  open_.erase(f.value);
}

AppendResult PowerCutFs::fs_append(const std::string& path, std::string_view data,
                                   bool line_start) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  AppendResult r;
  if (!step("append", path)) {
    r.open = kPowerGone;
    return r;
  }
  const Where w = locate(path);
  if (w.node < 0 && w.parent < 0) {
    r.open = kNotFound;
    return r;
  }
  int node = w.node;
  if (node >= 0 && nodes_[static_cast<std::size_t>(node)].dir) {
    r.open = kNotAFile;
    return r;
  }
  if (node < 0) {
    node = new_node(false);
    nodes_[static_cast<std::size_t>(w.parent)].names[w.name] = node;
  }
  // Taken after new_node(), which may have moved the nodes.
  std::string& file = nodes_[static_cast<std::size_t>(node)].data;
  if (line_start && !file.empty() && file.back() != '\n') file.push_back('\n');
  file.append(data);
  nodes_[static_cast<std::size_t>(node)].touched = now();
  // The added line break is not counted: appending "cd\n" to "ab" with line_start leaves
  // "ab\ncd\n" and reports 3.
  r.written = data.size();
  return r;
}

Status PowerCutFs::fs_make_dir(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("make folder", path)) return kPowerGone;
  const Where w = locate(path);
  if (w.node >= 0) return exists_status();
  if (w.parent < 0) return kNotFound;
  const int node = new_node(true);
  nodes_[static_cast<std::size_t>(w.parent)].names[w.name] = node;
  return {};
}

Status PowerCutFs::fs_remove(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("remove", path)) return kPowerGone;
  const Where w = locate(path);
  if (w.node < 0) return kNotFound;
  if (nodes_[static_cast<std::size_t>(w.node)].dir) return kNotAFile;
  if (held(w.node)) return kSharing;
  // The node and the folder's durable_names stay, so the file can come back after a cut that
  // precedes the folder flush.
  nodes_[static_cast<std::size_t>(w.parent)].names.erase(w.name);
  return {};
}

// The caller holds mu_. Only names change: the node keeps its number, so a moved folder takes its
// contents along and open read handles stay valid. An exclusive handle on the source blocks the
// move.
Status PowerCutFs::move_locked(const std::string& src, const std::string& dst) {
  if (!step("move", src + " -> " + dst)) return kPowerGone;
  const Where from = locate(src);
  const Where to = locate(dst);
  if (from.node < 0) return kNotFound;
  if (to.node >= 0) return exists_status();
  if (to.parent < 0) return kNotFound;
  for (const auto& [h, o] : open_) {
    if (o.node == from.node && o.exclusive) return kSharing;
  }
  nodes_[static_cast<std::size_t>(from.parent)].names.erase(from.name);
  nodes_[static_cast<std::size_t>(to.parent)].names[to.name] = from.node;
  return {};
}

Status PowerCutFs::fs_move_noreplace(const std::string& src, const std::string& dst) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  return move_locked(src, dst);
}

Status PowerCutFs::fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (const Status moved = move_locked(src, dst); !moved.ok()) return moved;
  const Where to = locate(dst);
  // The contract's promise, as a step of its own: the power may go between the two.
  const std::string folder = dst.substr(0, dst.find_last_of("/\\"));
  // A cut here reports failure although the move is already visible in names; which name survives
  // depends on the image given to restart().
  if (!step("flush folder (move)", folder)) return kPowerGone;
  Node& holder = nodes_[static_cast<std::size_t>(to.parent)];
  // Settles the target folder alone. After a move between folders the source may still have the
  // old name flushed, so a restart can show the file under both.
  holder.durable_names = holder.names;
  return {};
}

Status PowerCutFs::fs_replace(const std::string& src, const std::string& dst) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("replace", src + " -> " + dst)) return kPowerGone;
  const Where from = locate(src);
  const Where to = locate(dst);
  // Unlike the moves, this needs an existing target.
  if (from.node < 0 || to.node < 0) return kNotFound;
  if (held(to.node)) return kSharing;
  nodes_[static_cast<std::size_t>(from.parent)].names.erase(from.name);
  // The old target's node loses its name here but remains reachable through durable_names until
  // the flush below, so a cut in between can bring it back.
  nodes_[static_cast<std::size_t>(to.parent)].names[to.name] = from.node;
  const std::string folder = dst.substr(0, dst.find_last_of("/\\"));
  if (!step("flush folder (replace)", folder)) return kPowerGone;
  Node& holder = nodes_[static_cast<std::size_t>(to.parent)];
  holder.durable_names = holder.names;
  return {};
}

// Permissions are not modelled: the call counts as an operation and checks that the path exists.
Status PowerCutFs::fs_make_private(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!step("make private", path)) return kPowerGone;
  return locate(path).node >= 0 ? Status{} : kNotFound;
}

bool PowerCutFs::fs_exists(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  // Without power the answer is false, the same as for a missing path.
  return powered_ && locate(path).node >= 0;
}

std::optional<std::vector<DirEntry>> PowerCutFs::fs_list_dir(const std::string& dir) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  const Where w = locate(dir);
  if (!powered_ || w.node < 0 || !nodes_[static_cast<std::size_t>(w.node)].dir) return std::nullopt;
  std::vector<DirEntry> out;
  // Includes names not yet flushed, in name order, as the map is sorted.
  for (const auto& [name, child] : nodes_[static_cast<std::size_t>(w.node)].names) {
    const Node& c = nodes_[static_cast<std::size_t>(child)];
    DirEntry e;
    e.name = name;
    e.is_dir = c.dir;
    e.is_file = !c.dir;
    e.size = static_cast<std::int64_t>(c.data.size());
    e.touched = c.touched;
    e.mtime = c.mtime;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::int64_t> PowerCutFs::fs_free_space(const std::string&) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!powered_) return std::nullopt;
  // A fixed 2^40 bytes, not reduced by what is stored.
  return std::int64_t{1} << 40;
}

std::optional<EntryInfo> PowerCutFs::fs_stat(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  const Where w = locate(path);
  if (!powered_ || w.node < 0) return std::nullopt;
  const Node& n = nodes_[static_cast<std::size_t>(w.node)];
  EntryInfo info;
  info.kind = n.dir ? EntryKind::directory : EntryKind::file;
  info.size = static_cast<std::int64_t>(n.data.size());
  info.mtime = n.mtime;
  return info;
}

// Returns the path as given, without checking that it exists, and answers even with the power off.
std::optional<std::string> PowerCutFs::fs_full_path(const std::string& path) noexcept {
  return path;
}

std::optional<std::string> PowerCutFs::fs_real_path(const std::string& path,
                                                    Status& status) noexcept {
  std::lock_guard<std::mutex> hold(mu_);
  if (!powered_ || locate(path).node < 0) {
    status = powered_ ? kNotFound : kPowerGone;
    return std::nullopt;
  }
  status = {};
  return path;
}

std::uint32_t PowerCutFs::fs_condition_code(FsCondition c) noexcept {
  return os_platform().fs->fs_condition_code(c);
}

}  // namespace qn::test
