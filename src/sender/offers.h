// The files a run offers: the command line's paths, folders walked in a stable order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace qn {

struct Offer {
  std::string path;  // as the file is opened: the argument, or joined below a folder
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970; a time before 1970 is offered as 0
  std::string name_hex;    // the base name's UTF-8 bytes in lowercase hex
};

// A path that is not offered, with the reason; failed ones count against the run.
struct NotOffered {
  std::string path;
  std::string reason;
  bool failed = true;  // false: skipped on purpose (a symbolic link)
};

// The offers of a run as the walk finds them: the sessions start asking about the first
// files while the walk goes on. One walker adds; any number of threads read. An offer, once
// added, stays at its index and address.
class OfferFeed {
 public:
  // The walker's side. add returns false once the run has been stopped; add_all adds
  // every offer of the batch (and empties it) under one lock.
  bool add(Offer offer);
  bool add_all(std::vector<Offer>& batch);
  void finish();
  void stop();  // the run ends early: the walker may give up
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The offer at index i; waits while the walk may still bring it. Null past the end.
  const Offer* wait(std::size_t i);
  // The same without waiting: null when it is not there (yet); ended then says whether
  // it never will be.
  const Offer* peek(std::size_t i, bool& ended) const;
  // Up to max offers from index from on, into out, under one lock and without waiting:
  // how many were there. ended as for peek, for the offer after the last one given.
  std::size_t get(std::size_t from, std::size_t max, const Offer** out, bool& ended) const;
  // Offers added so far.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Offer> offers_;
  bool finished_ = false;
  std::atomic<bool> stopped_{false};  // set under mu_; read without it by the walk
};

// Each regular file named is offered. A folder is walked only with recursive: its names in
// byte order, files and sub-folders alike, depth first. Symbolic links (and Windows
// junctions) are never followed, so a walk never leaves the tree it was given. Offers go
// to the feed as they are found, a few at a time, each batch announced to offered first;
// the feed is finished at the end; what is not offered goes to not_offered. A file with the
// name, size and time of one offered before is not offered, since the PC would take it for
// that one: it fails, naming the other path (skipped, when it is the same path again).
void walk_offers(const std::vector<std::string>& paths, bool recursive, OfferFeed& feed,
                 const std::function<void(const std::vector<Offer>&)>& offered,
                 const std::function<void(const NotOffered&)>& not_offered);

// The last component of path: after its last '/' (or the platform's separator).
std::string base_name(const std::string& path);
// Lowercase hex of text's bytes.
std::string hex_of(const std::string& text);

}  // namespace qn
