#include "sender/offers.h"

#include <algorithm>

#include "platform/platform.h"
#include "session/digest.h"

namespace qn {
namespace {

bool is_separator(char c) { return c == '/' || c == platform().sys->sys_path_separator(); }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && is_separator(dir.back())) return dir + name;
  return dir + platform().sys->sys_path_separator() + name;
}

class Walker {
 public:
  Walker(bool recursive, OfferFeed& feed, const std::function<void(const Offer&)>& offered,
         const std::function<void(const NotOffered&)>& not_offered)
      : recursive_(recursive), feed_(feed), offered_(offered), not_offered_(not_offered) {}

  void visit_argument(const std::string& path) {
    std::optional<EntryInfo> info = platform().fs->fs_stat(path);
    if (!info) return fail(path, "no such file or folder, or it cannot be read");
    if (info->kind == EntryKind::directory && !recursive_)
      return fail(path, "is a folder (add --recursive to send what it holds)");
    visit(path, *info);
  }

 private:
  void visit(const std::string& path, const EntryInfo& info) {
    switch (info.kind) {
      case EntryKind::file: return offer(path, info);
      case EntryKind::directory: return walk(path);
      case EntryKind::link: return not_offered_({path, "symbolic link, not followed", false});
      case EntryKind::other: return not_offered_({path, "not a regular file", false});
    }
  }

  void walk(const std::string& dir) {
    std::optional<std::vector<DirEntry>> entries = platform().fs->fs_list_dir(dir);
    if (!entries) return fail(dir, "cannot list the folder");
    // Byte order, so every run, on either system, offers the same tree in the same order.
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : *entries) {
      if (feed_.stopped()) return;
      // The listing says what each entry is: no further call per file.
      EntryInfo info;
      info.kind = e.is_link  ? EntryKind::link
                  : e.is_dir ? EntryKind::directory
                  : e.is_file ? EntryKind::file
                              : EntryKind::other;
      info.size = e.size;
      info.mtime = e.mtime;
      visit(join(dir, e.name), info);
    }
  }

  void offer(const std::string& path, const EntryInfo& info) {
    std::string name = base_name(path);
    if (name.size() > kMaxNameBytes) return fail(path, "the name is too long for the PC");
    Offer o{path, info.size, info.mtime < 0 ? 0 : info.mtime, hex_of(name)};
    offered_(o);
    feed_.add(std::move(o));
  }

  void fail(const std::string& path, std::string reason) {
    not_offered_({path, std::move(reason), true});
  }

  bool recursive_;
  OfferFeed& feed_;
  const std::function<void(const Offer&)>& offered_;
  const std::function<void(const NotOffered&)>& not_offered_;
};

}  // namespace

std::string base_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string hex_of(const std::string& text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void walk_offers(const std::vector<std::string>& paths, bool recursive, OfferFeed& feed,
                 const std::function<void(const Offer&)>& offered,
                 const std::function<void(const NotOffered&)>& not_offered) {
  Walker w(recursive, feed, offered, not_offered);
  for (const std::string& p : paths) {
    if (feed.stopped()) break;
    w.visit_argument(p);
  }
  feed.finish();
}

bool OfferFeed::add(Offer offer) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (stopped_) return false;
    offers_.push_back(std::move(offer));
  }
  cv_.notify_all();
  return true;
}

void OfferFeed::finish() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void OfferFeed::stop() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool OfferFeed::stopped() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stopped_;
}

const Offer* OfferFeed::wait(std::size_t i) {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return i < offers_.size() || finished_ || stopped_; });
  return i < offers_.size() ? &offers_[i] : nullptr;
}

const Offer* OfferFeed::peek(std::size_t i, bool& ended) const {
  std::lock_guard<std::mutex> hold(mu_);
  ended = finished_ || stopped_;
  return i < offers_.size() ? &offers_[i] : nullptr;
}

std::size_t OfferFeed::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return offers_.size();
}

}  // namespace qn
