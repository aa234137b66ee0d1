#include "sender/offers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "wire/digest.h"

namespace qn {
namespace {

bool is_separator(char c) { return c == '/' || c == platform().sys->sys_path_separator(); }

// Adds a separator only where dir does not end in one: "a/" and "b" give "a/b", not "a//b".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && is_separator(dir.back())) return dir + name;
  return dir + platform().sys->sys_path_separator() + name;
}

constexpr int kListers = 4;  // folders listed at once ahead of the walk

// A folder's entries in byte order, or nothing when it cannot be listed.
using Listing = std::optional<std::vector<DirEntry>>;

Listing sorted_listing(const std::string& dir) {
  Listing entries = platform().fs->fs_list_dir(dir);
  // Byte order, so every run, on either system, offers the same tree in the same order.
  if (entries)
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Lists folders on a few threads of its own while the walk goes through earlier ones, so
// the time a listing takes (one status call per entry) is spent side by side.
class Listers {
 public:
  Listers() {
    for (int i = 0; i < kListers; ++i) threads_.emplace_back([this] { run(); });
  }
  // The threads are joined before the queue is touched again, so the loop below needs no lock. A
  // listing already under way is finished first, and the join waits for it.
  ~Listers() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Folders nobody will walk any more still get an answer.
    for (Task& t : queue_) t.done.set_value(std::nullopt);
  }

  std::future<Listing> list(std::string dir) {
    Task t{std::move(dir), {}};
    // The future has to be taken before the task moves into the queue, as t no longer holds the
    // promise afterwards.
    std::future<Listing> f = t.done.get_future();
    {
      std::lock_guard<std::mutex> hold(mu_);
      queue_.push_back(std::move(t));
    }
    cv_.notify_one();
    return f;
  }

 private:
  struct Task {
    std::string dir;
    std::promise<Listing> done;
  };

  void run() {
    for (;;) {
      Task t;
      {
        std::unique_lock<std::mutex> hold(mu_);
        cv_.wait(hold, [&] { return stop_ || !queue_.empty(); });
        // Checked before the queue, so a stop leaves the waiting tasks to the destructor instead
        // of listing them all.
        if (stop_) return;
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, otherwise the folders would be listed one after another.
      t.done.set_value(sorted_listing(t.dir));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class Walker {
 public:
  Walker(bool recursive, OfferFeed& feed,
         const std::function<void(const std::vector<Offer>&)>& offered,
         const std::function<void(const NotOffered&)>& not_offered)
      : recursive_(recursive), feed_(feed), offered_(offered), not_offered_(not_offered) {}

  void visit_argument(const std::string& path) {
    std::optional<EntryInfo> info = platform().fs->fs_stat(path);
    if (!info) return fail(path, "no such file or folder, or it cannot be read");
    if (info->kind == EntryKind::directory && !recursive_)
      return fail(path, "is a folder (add --recursive to send what it holds)");
    visit(path, *info);
  }

  // Offers reach the feed in batches, one lock for many: the sessions read it meanwhile.
  // What is found goes out before any wait for a listing, so a slow folder holds nothing
  // back.
  bool flush() {
    if (pending_.empty()) return true;
    // Called before the batch enters the feed: add_all moves the offers out and clears pending_,
    // and sessions may take them from then on.
    offered_(pending_);
    return feed_.add_all(pending_);
  }

 private:
  void visit(const std::string& path, const EntryInfo& info) {
    switch (info.kind) {
      case EntryKind::file: return offer(path, info);
      case EntryKind::directory: return walk(path, listers_.list(path));
      case EntryKind::link: return not_offered_({path, "symbolic link, not followed", false});
      case EntryKind::other: return not_offered_({path, "not a regular file", false});
    }
  }

  void walk(const std::string& dir, std::future<Listing> listing) {
    if (listing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) flush();
    Listing entries = listing.get();
    if (!entries) return fail(dir, "cannot list the folder");
    // The sub-folders are listed while the files before them are offered.
    std::vector<std::future<Listing>> sub;
    for (const DirEntry& e : *entries)
      if (e.is_dir && !e.is_link) sub.push_back(listers_.list(join(dir, e.name)));
    // The next entry of sub to use. Both loops pick folders by the same test in the same order, so
    // the futures match: with a.txt, b/ and c/, b takes sub[0] and c takes sub[1]. Changing one
    // test means changing the other.
    std::size_t next_sub = 0;
    for (const DirEntry& e : *entries) {
      if (feed_.stopped()) return;
      std::string path = join(dir, e.name);
      if (e.is_dir && !e.is_link) {
        walk(path, std::move(sub[next_sub++]));
        continue;
      }
      // The listing says what each entry is: no further call per file.
      EntryInfo info;
      // The link test comes first because a link marked as a folder gets here too, and must be
      // reported as a link, not followed.
      info.kind = e.is_link ? EntryKind::link : e.is_file ? EntryKind::file : EntryKind::other;
      info.size = e.size;
      info.mtime = e.mtime;
      visit(path, info);
    }
  }

  void offer(const std::string& path, const EntryInfo& info) {
    std::string name = base_name(path);
    if (name.size() > kNameBytesMax) return fail(path, "the name is too long for the PC");
    Offer o{path, info.size, info.mtime < 0 ? 0 : info.mtime, hex_of(name)};
    const std::uint64_t key = key_hash(o);
    if (const Offer* first = offered_before(o, key)) {
      if (first->path == path) {
        return not_offered_({path, "named more than once, offered once", false});
      }
      return fail(path, "not sent: the PC would take it for " + first->path +
                            " (same name, size and time)");
    }
    first_by_key_.emplace(key, made_++);
    pending_.push_back(std::move(o));
    if (pending_.size() >= kBatch) flush();
  }

  static std::uint64_t key_hash(const Offer& o) {
    const std::uint64_t h = std::hash<std::string_view>{}(o.name_hex);
    return h ^ (static_cast<std::uint64_t>(o.size) * 0x9E3779B97F4A7C15u) ^
           (static_cast<std::uint64_t>(o.mtime) * 0xC2B2AE3D27D4EB4Fu);
  }

  // The PC knows a file by its name, size and time alone, so a second file with all three
  // the same would be answered "already there" without ever being sent. The offers stay
  // in the feed at their index, so a hash of the key and the first one's index is all a
  // file costs here.
  const Offer* offered_before(const Offer& o, std::uint64_t key) const {
    const auto [from, to] = first_by_key_.equal_range(key);
    for (auto it = from; it != to; ++it) {
      const Offer* f = offer_at(it->second);
      if (f && f->size == o.size && f->mtime == o.mtime && f->name_hex == o.name_hex) return f;
    }
    return nullptr;
  }

  // An offer made earlier: the last ones still wait in pending_, the others are in the feed.
  const Offer* offer_at(std::size_t i) const {
    const std::size_t in_feed = made_ - pending_.size();
    if (i >= in_feed) return &pending_[i - in_feed];
    bool ended = false;
    return feed_.peek(i, ended);
  }

  void fail(const std::string& path, std::string reason) {
    not_offered_({path, std::move(reason), true});
  }

  static constexpr std::size_t kBatch = 64;

  bool recursive_;
  std::vector<Offer> pending_;
  std::unordered_multimap<std::uint64_t, std::size_t> first_by_key_;
  std::size_t made_ = 0;  // offers made so far, the feed's and pending_'s
  Listers listers_;
  OfferFeed& feed_;
  const std::function<void(const std::vector<Offer>&)>& offered_;
  const std::function<void(const NotOffered&)>& not_offered_;
};

}  // namespace

// Ignores separators at the end: for "photos/trip/" end drops from 12 to 11 and start stops at 7,
// which gives "trip". A path made only of separators gives an empty name.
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
                 const std::function<void(const std::vector<Offer>&)>& offered,
                 const std::function<void(const NotOffered&)>& not_offered) {
  Walker w(recursive, feed, offered, not_offered);
  for (const std::string& p : paths) {
    if (feed.stopped()) break;
    w.visit_argument(p);
  }
  // The last, partly filled batch must go in before finish, since readers take a finished feed
  // without further offers as the end of the walk.
  w.flush();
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

// Empties batch only when the feed took it; after a stop it returns false and leaves batch as it
// was.
bool OfferFeed::add_all(std::vector<Offer>& batch) {
  if (batch.empty()) return !stopped();
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (stopped_) return false;
    for (Offer& o : batch) offers_.push_back(std::move(o));
  }
  batch.clear();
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

// Blocks until offer i exists or none will come. An offer already in the list is returned even
// after a stop; nullptr means the feed ended before i. The pointer is used after the lock is
// released, so stored offers must not move or change while the list grows.
const Offer* OfferFeed::wait(std::size_t i) {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return i < offers_.size() || finished_ || stopped_; });
  return i < offers_.size() ? &offers_[i] : nullptr;
}

const Offer* OfferFeed::peek(std::size_t i, bool& ended) const {
  std::lock_guard<std::mutex> hold(mu_);
  // Tells only that the feed takes no more, so it can be true while offer i and later ones are
  // still there to read.
  ended = finished_ || stopped_;
  return i < offers_.size() ? &offers_[i] : nullptr;
}

std::size_t OfferFeed::get(std::size_t from, std::size_t max, const Offer** out,
                           bool& ended) const {
  std::lock_guard<std::mutex> hold(mu_);
  std::size_t n = 0;
  for (; n < max && from + n < offers_.size(); ++n) out[n] = &offers_[from + n];
  // Unlike in peek, true only when nothing is left beyond this run. With 10 offers in a finished
  // feed, from 8 and max 256 give 2 offers and ended; max 1 gives one offer and not ended, as
  // offer 9 remains.
  ended = from + n >= offers_.size() && (finished_ || stopped_);
  return n;
}

std::size_t OfferFeed::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return offers_.size();
}

}  // namespace qn
