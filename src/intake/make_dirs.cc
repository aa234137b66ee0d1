#include "intake/make_dirs.h"

#include <mutex>
#include <set>

#include "base/path_limit.h"
#include "base/utf.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

// The folders whose names this run has made durable. Added to only after the flush has
// returned, so a session that finds a folder here never moves a file into one whose name
// could still be lost; two sessions meeting a new folder at once may both flush it.
class DurableDirs {
 public:
  bool has(const std::string& dir) {
    std::lock_guard<std::mutex> hold(mu_);
    return dirs_.count(dir) > 0;
  }
  void add(const std::string& dir) {
    std::lock_guard<std::mutex> hold(mu_);
    dirs_.insert(dir);
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    dirs_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
};

DurableDirs& durable_dirs() {
  static NoDestructor<DurableDirs> dirs;
  return *dirs;
}

}  // namespace

Status make_dirs(const std::string& path) {
  Fs& fs = *platform().fs;
  DurableDirs& durable = durable_dirs();
  const std::string p = path.substr(0, utf8_prefix_bytes(path, kPathMaxUnits));
  // A folder's name is durable once the folder holding it is flushed (a root such as "/"
  // or "D:\\" keeps its separator; a relative first level is held by ".").
  std::size_t holder_end = std::string::npos;
  auto make = [&](std::size_t end) -> Status {
    const std::string level = p.substr(0, end);
    std::string holder = ".";
    if (holder_end != std::string::npos) {
      const bool root = holder_end == 0 || p[holder_end - 1] == ':';
      holder = p.substr(0, root ? holder_end + 1 : holder_end);
    }
    holder_end = end;
    const Status made = fs.fs_make_dir(level);
    if (made.ok()) {
      const Status st = fs.fs_flush_dir(holder);
      if (st.ok()) durable.add(level);
      return st;
    }
    // Standing already, whatever made it: flushed once in this run.
    if (!durable.has(level) && (made.err == Err::exists || fs.fs_exists(level)) &&
        fs.fs_flush_dir(holder).ok()) {
      durable.add(level);
    }
    return {};
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' || p[i] == '/') {
      if (utf16_units(std::string_view(p).substr(0, i)) >= 3) {
        if (Status st = make(i); !st.ok()) return st;
      } else {
        holder_end = i;
      }
    }
  }
  return make(p.size());
}

void forget_durable_dirs() { durable_dirs().clear(); }

}  // namespace qn
