#include "intake/received_list.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "base/dirs.h"
#include "base/event_log.h"
#include "base/layout.h"
#include "base/path_limit.h"
#include "intake/list_flusher.h"
#include "intake/list_lines.h"
#include "intake/upload.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {

// A phone's loaded list files: the newest generation, which later sessions share, and
// what lets them tell whether it still stands for the file.
struct PhoneLists {
  std::mutex mu;
  std::condition_variable changed;  // a load or an append ended
  bool loading = false;
  int appending = 0;  // appends under way
  std::weak_ptr<ListGeneration> current;
  std::atomic<int> live{0};               // generations still used
  std::atomic<std::size_t> own_bytes{0};  // the keys the views keep alone, all together
};

// The list file as one load read it, and the keys this process appended to it since.
struct ListGeneration {
  explicit ListGeneration(std::shared_ptr<PhoneLists> p)
      : phone(std::move(p)),
        appended(list_limits().added_max_keys, list_limits().added_max_bytes),
        own_max_bytes(list_limits().added_max_bytes) {
    phone->live.fetch_add(1);
  }
  ~ListGeneration() { phone->live.fetch_sub(1); }
  ListGeneration(const ListGeneration&) = delete;
  ListGeneration& operator=(const ListGeneration&) = delete;

  const std::shared_ptr<PhoneLists> phone;
  std::unique_ptr<char[]> text;     // the file's first bytes, as read
  LineIndex lines;                  // its complete lines before the first NUL
  std::string_view tail;            // its unterminated last line, when no NUL came first
  SharedKeys appended;              // keys appended since the load that a fresh load would see
  const std::size_t own_max_bytes;  // for the keys the views keep alone, all together

  // Under phone->mu:
  std::int64_t expected_size = 0;  // the file's size if only this process appended since
  bool ends_with_lf = true;        // the file's last byte, for the LF an append puts first
  bool stale = false;              // the file's size no longer tells (a short read or write)
  bool hidden = false;             // what is appended lies behind a NUL or past the loaded part
  bool tail_closed = false;
};

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 30;
// What a key kept by one view alone costs beside its bytes (the string, the set's slot).
constexpr std::size_t kOwnKeyCost = 64;
// A handshake waits this long at most for appends under way before it tells the file's
// size; appends that still go on then belong to sessions that it need not see.
constexpr auto kAppendWait = std::chrono::milliseconds(20);

class ListRegistry {
 public:
  std::shared_ptr<PhoneLists> get(const std::string& path) {
    std::lock_guard<std::mutex> hold(mu_);
    std::shared_ptr<PhoneLists>& p = phones_[path];
    if (!p) {
      p = std::make_shared<PhoneLists>();
      // Phones nothing uses any more are let go of now and then.
      if (phones_.size() > 64) {
        for (auto it = phones_.begin(); it != phones_.end();) {
          it = it->second.use_count() == 1 && it->first != path ? phones_.erase(it) : ++it;
        }
      }
    }
    return p;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PhoneLists>> phones_;
};

ListRegistry& registry() {
  static NoDestructor<ListRegistry> r;
  return *r;
}

std::uint64_t next_token() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The file's size now; a missing file counts as empty, one that cannot be looked at as none.
std::optional<std::int64_t> file_size(const std::string& path) {
  Fs& fs = *platform().fs;
  Status st;
  File f = fs.fs_open_read(path, &st);
  if (!f.valid()) {
    if (st.err == Err::not_found) return 0;
    return std::nullopt;
  }
  const std::optional<std::int64_t> size = fs.fs_size(f);
  fs.fs_close(f);
  return size;
}

// Reads the list file once, up to kListLoadMaxBytes, and indexes it. Null only when memory
// cannot be had.
std::shared_ptr<ListGeneration> load_generation(const std::string& path,
                                                const std::shared_ptr<PhoneLists>& phone) {
  std::shared_ptr<ListGeneration> gen;
  try {
    gen = std::make_shared<ListGeneration>(phone);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Fs& fs = *platform().fs;
  Status st;
  File f = fs.fs_open_read(path, &st);
  if (!f.valid()) {
    // Missing: empty, and what is appended makes it. Unreadable: empty, and read again next.
    gen->stale = st.err != Err::not_found;
    return gen;
  }
  const std::optional<std::int64_t> size = fs.fs_size(f);
  if (!size || *size < 0) {
    fs.fs_close(f);
    gen->stale = true;
    return gen;
  }
  const auto whole = static_cast<std::uint64_t>(*size);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(whole, list_limits().load_max_bytes));
  const bool cut = whole > want;
  gen->text.reset(new (std::nothrow) char[want > 0 ? want : 1]);
  if (!gen->text) {
    fs.fs_close(f);
    return nullptr;
  }
  char* text = gen->text.get();
  std::size_t got = 0;
  while (got < want) {
    const IoResult r = fs.fs_read(f, text + got, std::min(want - got, kReadPiece));
    if (!r.status.ok() || r.bytes == 0) break;
    got += r.bytes;
  }
  char last = got > 0 ? text[got - 1] : '\n';
  if (cut) {
    // Past the loaded part only the last byte matters, for the LF an append puts first.
    last = 0;
    if (fs.fs_seek(f, *size - 1).ok()) {
      const IoResult r = fs.fs_read(f, &last, 1);
      if (!r.status.ok() || r.bytes != 1) gen->stale = true;
    }
  }
  fs.fs_close(f);
  gen->expected_size = *size;
  gen->ends_with_lf = whole == 0 || last == '\n';
  if (got < want) gen->stale = true;

  // Searchable text ends at the first NUL; past a cut the last piece is no line.
  const std::size_t end = list_search_end(text, got);
  gen->hidden = end < got || cut;
  if (!gen->lines.build(text, end)) return nullptr;
  if (!gen->hidden) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] != '\n') --start;
    if (start < end) gen->tail = std::string_view(text + start, end - start);
  }
  return gen;
}

// Whether the phone's newest generation still stands for the file: nothing but this
// process's appends changed it, and it has room for more. phone.mu held.
bool still_good(ListGeneration& gen, PhoneLists& phone, const std::string& path,
                std::unique_lock<std::mutex>& lock) {
  if (gen.stale || gen.appended.full()) return false;
  if (phone.appending > 0) {
    phone.changed.wait_for(lock, kAppendWait, [&] { return phone.appending == 0; });
    if (phone.appending > 0) return true;
  }
  const std::optional<std::int64_t> size = file_size(path);
  return size && *size == gen.expected_size;
}

bool sees(const ReceivedList& list, std::string_view key, std::uint64_t h) {
  if (list.gen) {
    if (list.gen->lines.contains(key, h)) return true;
    const SharedKeys::Entry* e = list.gen->appended.find(key, h);
    if (e && (e->seq < list.seen || e->adder == list.token)) return true;
  }
  return !list.own.empty() && list.own.contains(key, KeySet::Lookup{h});
}

// Keeps key in this view alone, within the phone's budget for such keys.
void keep_alone(ReceivedList& list, std::string_view key) {
  const std::size_t cost = key.size() + kOwnKeyCost;
  const std::size_t cap = list.gen ? list.gen->own_max_bytes : list_limits().added_max_bytes;
  if (list.phone) {
    std::atomic<std::size_t>& used = list.phone->own_bytes;
    if (used.fetch_add(cost) + cost > cap) {
      used.fetch_sub(cost);
      return;
    }
  } else if (list.own_bytes + cost > cap) {
    return;
  }
  try {
    list.added.emplace_back(key);
    list.own.insert(list.added.back());
    list.own_bytes += cost;
  } catch (const std::bad_alloc&) {
    // This session alone may offer the file again.
    if (list.phone) list.phone->own_bytes.fetch_sub(cost);
  }
}

}  // namespace

ListLimits& list_limits() {
  static ListLimits limits;
  return limits;
}

ReceivedList::ReceivedList(ReceivedList&& other) noexcept { *this = std::move(other); }

ReceivedList& ReceivedList::operator=(ReceivedList&& other) noexcept {
  if (this == &other) return *this;
  if (phone) phone->own_bytes.fetch_sub(own_bytes);
  path = std::move(other.path);
  phone = std::move(other.phone);
  gen = std::move(other.gen);
  seen = other.seen;
  token = other.token;
  added = std::move(other.added);
  own = std::move(other.own);
  own_bytes = other.own_bytes;
  open_tail = other.open_tail;
  appended = other.appended;
  // The budget went with the keys: the other view is empty now.
  other.path.clear();
  other.gen.reset();
  other.seen = 0;
  other.token = 0;
  other.added.clear();
  other.own = KeySet();
  other.own_bytes = 0;
  other.open_tail = {};
  other.appended = false;
  return *this;
}

ReceivedList::~ReceivedList() {
  if (phone) phone->own_bytes.fetch_sub(own_bytes);
}

ReceivedList load_received_list(const std::string& phone_name) {
  ReceivedList list;
  try {
    list.path = received_list_path(phone_name);
    if (list.path.empty()) return list;
    list.phone = registry().get(list.path);
  } catch (const std::bad_alloc&) {
    return ReceivedList{};
  }
  list.token = next_token();
  PhoneLists& phone = *list.phone;
  std::unique_lock<std::mutex> lock(phone.mu);
  phone.changed.wait(lock, [&] { return !phone.loading; });
  std::shared_ptr<ListGeneration> cur = phone.current.lock();
  // At most two generations of one phone live at once: a newer one is loaded only when
  // the older ones are gone.
  if (cur && (phone.live.load() >= 2 || still_good(*cur, phone, list.path, lock))) {
    list.gen = std::move(cur);
  } else {
    cur.reset();
    phone.loading = true;
    lock.unlock();
    std::shared_ptr<ListGeneration> fresh = load_generation(list.path, list.phone);
    lock.lock();
    phone.loading = false;
    if (fresh) phone.current = fresh;
    phone.changed.notify_all();
    list.gen = std::move(fresh);
  }
  if (list.gen) {
    list.seen = list.gen->appended.count();
    if (!list.gen->tail_closed) list.open_tail = list.gen->tail;
  }
  return list;
}

KeySet::Lookup start_received_lookup(const ReceivedList& list, std::string_view file_key) {
  const KeySet::Lookup l{key_hash(file_key)};
  if (list.gen) {
    list.gen->lines.prefetch(l.hash);
    list.gen->appended.prefetch(l.hash);
  }
  return l;
}

bool is_received(const ReceivedList& list, std::string_view file_key, KeySet::Lookup started) {
  return sees(list, file_key, started.hash);
}

bool is_received(const ReceivedList& list, std::string_view file_key) {
  return sees(list, file_key, key_hash(file_key));
}

void mark_received(ReceivedList& list, std::string_view file_key, const std::string& phone_name) {
  const std::string path = received_list_path(phone_name);
  if (path.empty()) {
    log_event("%s: could not update the received list", phone_name.c_str());
    return;
  }
  std::string line;
  line.reserve(file_key.size() + 1);
  line.append(file_key);
  line.push_back('\n');
  PhoneLists* phone = list.phone && list.path == path ? list.phone.get() : nullptr;
  if (phone) {
    std::lock_guard<std::mutex> hold(phone->mu);
    ++phone->appending;
  }
  const AppendResult r = platform().fs->fs_append(path, line, /*line_start=*/true);
  const bool whole = r.open.ok() && r.written == line.size();
  // Whether the key (and a loaded unterminated last line) could be remembered at all.
  bool key_room = true;
  bool tail_room = true;
  if (phone) {
    std::lock_guard<std::mutex> hold(phone->mu);
    if (--phone->appending == 0) phone->changed.notify_all();
    const std::shared_ptr<ListGeneration> cur = phone->current.lock();
    if (cur && r.open.ok()) {
      const std::uint64_t adder = cur == list.gen ? list.token : 0;
      // Any byte written means the LF that ends the old last line went first.
      if (r.written > 0 && !cur->tail.empty() && !cur->tail_closed) {
        cur->tail_closed = true;
        if (!cur->hidden) {
          tail_room =
              cur->appended.add(cur->tail, key_hash(cur->tail), adder) != SharedKeys::Added::full;
        }
      }
      if (whole && !cur->stale) {
        cur->expected_size += static_cast<std::int64_t>(line.size() + (cur->ends_with_lf ? 0 : 1));
        cur->ends_with_lf = true;
      } else {
        cur->stale = true;
      }
      // A key holding a NUL hides what comes after it from every later load.
      if (file_key.find('\0') != std::string_view::npos) cur->hidden = true;
      if (whole && !cur->hidden) {
        key_room =
            cur->appended.add(file_key, key_hash(file_key), adder) != SharedKeys::Added::full;
      }
    }
  }
  if (!r.open.ok()) {
    log_event("%s: could not update the received list", phone_name.c_str());
    return;
  }
  if (list.path.empty()) list.path = path;
  list.appended = true;
  list_flusher().note_append(path, platform().sys->sys_tick_ms());

  // What this view does not see through the shared keys it keeps alone.
  if (key_room && !is_received(list, file_key)) keep_alone(list, file_key);
  if (r.written > 0 && !list.open_tail.empty()) {
    if (tail_room && !is_received(list, list.open_tail)) keep_alone(list, list.open_tail);
    list.open_tail = {};
  }

  if (r.written != line.size()) {
    log_event("%s: could not update the received list", phone_name.c_str());
  }
}

std::size_t loaded_line_count(const ReceivedList& list) {
  return list.gen ? list.gen->lines.size() : 0;
}

void end_received_list(ReceivedList& list) {
  if (!list.appended) return;
  list.appended = false;
  list_flusher().flush_now(list.path);
}

void open_received_lists() {
  const std::string dir = state_folder();
  if (fits_path_limit(dir)) make_dirs(dir);
  list_flusher().forget_folders();
  list_flusher().start();
}

void close_received_lists() { list_flusher().stop(); }

}  // namespace qn
