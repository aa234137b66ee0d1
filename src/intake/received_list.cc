#include "intake/received_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/dirs.h"
#include "base/event_log.h"
#include "base/path_limit.h"
#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 30;

// Reads the whole file into a buffer of its size; false when it cannot be opened, sized or
// allocated. A read that ends early keeps what it got.
bool read_whole(const std::string& path, std::unique_ptr<char[]>& buf, std::size_t& got) {
  Fs& fs = *platform().fs;
  File f = fs.fs_open_read(path);
  if (!f.valid()) return false;
  const std::optional<std::int64_t> size = fs.fs_size(f);
  if (!size || *size < 0) {
    fs.fs_close(f);
    return false;
  }
  const auto want = static_cast<std::size_t>(*size);
  buf.reset(new (std::nothrow) char[want > 0 ? want : 1]);
  if (!buf) {
    fs.fs_close(f);
    return false;
  }
  got = 0;
  while (got < want) {
    const IoResult r = fs.fs_read(f, buf.get() + got, std::min(want - got, kReadPiece));
    if (!r.status.ok() || r.bytes == 0) break;
    got += r.bytes;
  }
  fs.fs_close(f);
  return true;
}

}  // namespace

std::string received_list_path(const std::string& phone_name) {
  const char sep = platform().sys->sys_path_separator();
  std::string path = host_dirs().data_dir;
  path += sep;
  path += "state";
  path += sep;
  path += phone_name;
  path += ".txt";
  if (!fits_path_limit(path)) return {};
  return path;
}

ReceivedList load_received_list(const std::string& phone_name) {
  ReceivedList list;
  const std::string path = received_list_path(phone_name);
  if (path.empty()) return list;
  std::size_t got = 0;
  if (!read_whole(path, list.text, got)) return ReceivedList{};

  // Searchable text ends at the first NUL.
  const char* begin = list.text.get();
  const char* nul = static_cast<const char*>(std::memchr(begin, '\0', got));
  const char* end = nul ? nul : begin + got;

  try {
    std::size_t lf_count = 0;
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));
         ++p) {
      ++lf_count;
    }
    list.lines.reserve(lf_count);
    // Each line's slot is fetched while the few lines before it go in: in a large list
    // every insert is a cache miss otherwise.
    constexpr std::size_t kAhead = 8;
    std::string_view ahead[kAhead];
    KeySet::Lookup started[kAhead];
    std::size_t queued = 0;
    const char* start = begin;
    for (const char* lf; (lf = static_cast<const char*>(std::memchr(start, '\n', end - start)));
         start = lf + 1, ++queued) {
      const std::size_t at = queued % kAhead;
      if (queued >= kAhead) list.lines.insert(ahead[at], started[at]);
      ahead[at] = std::string_view(start, static_cast<std::size_t>(lf - start));
      started[at] = list.lines.start(ahead[at]);
    }
    for (std::size_t i = queued > kAhead ? queued - kAhead : 0; i < queued; ++i)
      list.lines.insert(ahead[i % kAhead], started[i % kAhead]);
    if (!nul && start < end) list.open_tail = std::string_view(start, end - start);
  } catch (const std::bad_alloc&) {
    // Without memory the list is empty: files are offered again and placement finds the
    // copies already stored.
    return ReceivedList{};
  }
  return list;
}

bool is_received(const ReceivedList& list, std::string_view file_key) {
  return list.lines.contains(file_key);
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
  const AppendResult r = platform().fs->fs_append(path, line, /*line_start=*/true);
  if (!r.open.ok()) {
    log_event("%s: could not update the received list", phone_name.c_str());
    return;
  }

  try {
    list.added.emplace_back(file_key);
    list.lines.insert(list.added.back());
    // Any byte written means the LF that ends the old last line went first.
    if (r.written > 0 && !list.open_tail.empty()) {
      list.lines.insert(list.open_tail);
      list.open_tail = {};
    }
  } catch (const std::bad_alloc&) {
    // The file holds the key; this session alone may offer the file again.
  }

  if (r.written != line.size()) {
    log_event("%s: could not update the received list", phone_name.c_str());
  }
}

}  // namespace qn
