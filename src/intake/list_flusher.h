// Makes the received lists durable soon after their appends, in batches, on a thread of
// its own that no session waits for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qn {

// How long a list's append may stay in the cache: a list is flushed at most this long
// after an append, once for all the appends made meanwhile.
inline constexpr std::uint64_t kListFlushIntervalMs = 1000;

// The lists with appends not yet flushed, and the thread that flushes them when they are
// due. A flush is the file's (fs_flush_file), and at a list's first flush in the run its
// folder's too, for the name of a list this run may have created. Failed flushes are not
// retried until the list's next append (the append itself has already said what it could
// not do). Without the thread (start not called, or it could not be started) a list is
// flushed only when its session ends and at stop. Any thread. The thread reads the
// platform of the moment; it has ended once the last stop returns.
class ListFlusher {
 public:
  // A list that an append changed at now_ms: due interval_ms after its first such append.
  void note_append(const std::string& path, std::uint64_t now_ms);
  // Flushes path now when it has appends not yet flushed (a session ending).
  void flush_now(const std::string& path);
  // Flushes every list due at now_ms; what the thread does when it wakes.
  void flush_due(std::uint64_t now_ms);
  // Flushes every list with appends not yet flushed, and returns once no flush of the
  // thread is under way either.
  void flush_all();

  // Lets the thread run (one for any number of starts), flushing interval_ms after a
  // list's first unflushed append; it is started at the first append after this.
  void start(std::uint64_t interval_ms = kListFlushIntervalMs);
  // Undoes one start; at the last one the thread ends (this returns once it has stopped
  // using the platform). Then flushes what is left, as flush_all.
  void stop();
  // The lists of a new run: every list's folder is flushed again at its first flush.
  void forget_folders();

 private:
  // Flushes path, and its folder once per run; called with no lock held.
  void flush_one(const std::string& path);
  void run();

  std::mutex mu_;
  std::condition_variable wake_;              // an append, a stop
  std::condition_variable idle_;              // a flush ended, the thread ended
  std::map<std::string, std::uint64_t> due_;  // path: when it is due
  std::set<std::string> folders_done_;        // lists whose folder this run flushed
  std::uint64_t interval_ms_ = kListFlushIntervalMs;
  int users_ = 0;
  bool launched_ = false;       // the thread was started and has not ended
  bool launch_failed_ = false;  // not tried again before the next start
  bool stopping_ = false;
  int flushing_ = 0;  // flushes under way on other threads
};

// The process's one flusher, never destroyed (detached workers append until the end).
ListFlusher& list_flusher();

}  // namespace qn
