/*
 * Collects the lists that appends have changed and flushes them in batches. note_append enters a
 * path in due_ and, once start has been called, launches the thread; run sleeps until the earliest
 * due time and hands over to flush_due, which passes each path to flush_one. mu_ guards the shared
 * state but is not held during a flush, so appends do not wait for the disk. stop ends the thread
 * before it flushes what is left.
 */
#include "intake/list_flusher.h"

#include <chrono>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

std::string folder_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

}  // namespace

void ListFlusher::note_append(const std::string& path, std::uint64_t now_ms) {
  bool launch = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    try {
      // emplace keeps an existing entry: with an interval of 1000, appends at 5000 and 5400 leave
      // the list due at 6000. Only a new entry can change what the thread waits for, so only that
      // wakes it.
      if (due_.emplace(path, now_ms + interval_ms_).second && launched_) wake_.notify_one();
    } catch (const std::bad_alloc&) {
      // Left to the session's end and the stop, as without the thread.
    }
    // The thread starts with the run's first append, so a run that saves nothing has none.
    if (users_ > 0 && !launched_ && !launch_failed_) launch = launched_ = true;
  }
  if (launch && !platform().sys->sys_start_thread([this] { run(); })) {
    std::lock_guard<std::mutex> hold(mu_);
    launched_ = false;
    launch_failed_ = true;
    idle_.notify_all();
  }
}

void ListFlusher::flush_one(const std::string& path) {
  Fs& fs = *platform().fs;
  if (!fs.fs_flush_file(path).ok()) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    try {
      first = folders_done_.insert(path).second;
    } catch (const std::bad_alloc&) {
      first = true;
    }
  }
  // The path was entered before this flush, so a failure takes it out again and the list's next
  // flush retries the folder.
  if (first && !fs.fs_flush_dir(folder_of(path)).ok()) {
    std::lock_guard<std::mutex> hold(mu_);
    folders_done_.erase(path);
  }
}

void ListFlusher::flush_now(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (due_.erase(path) == 0) return;
  }
  flush_one(path);
}

void ListFlusher::flush_due(std::uint64_t now_ms) {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now_ms) {
        ++it;
        continue;
      }
      try {
        paths.push_back(it->first);
      } catch (const std::bad_alloc&) {
        break;
      }
      // Erased before its flush, so an append arriving during the flush makes a new entry and gets
      // a flush of its own.
      it = due_.erase(it);
    }
    if (paths.empty()) return;
    // Raised under the same lock that emptied due_; otherwise flush_all could find nothing due and
    // return while these paths are still unflushed.
    ++flushing_;
  }
  for (const std::string& p : paths) flush_one(p);
  std::lock_guard<std::mutex> hold(mu_);
  --flushing_;
  idle_.notify_all();
}

void ListFlusher::flush_all() {
  flush_due(UINT64_MAX);
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return flushing_ == 0; });
}

void ListFlusher::run() {
  Sys& sys = *platform().sys;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    std::uint64_t next = UINT64_MAX;
    for (const auto& [path, at] : due_) next = at < next ? at : next;
    const std::uint64_t now = sys.sys_tick_ms();
    if (now < next) {
      wake_.wait_for(lock, std::chrono::milliseconds(next - now));
      continue;
    }
    // flush_due locks mu_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    flush_due(now);
    lock.lock();
  }
  launched_ = false;
  idle_.notify_all();
}

void ListFlusher::start(std::uint64_t interval_ms) {
  std::lock_guard<std::mutex> hold(mu_);
  ++users_;
  interval_ms_ = interval_ms;
  launch_failed_ = false;
}

void ListFlusher::stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Earlier stops only lower the count; stopping_ is cleared after the wait so that a later
    // start can launch a thread again.
    if (users_ > 0 && --users_ == 0 && launched_) {
      stopping_ = true;
      wake_.notify_all();
      idle_.wait(lock, [&] { return !launched_; });
      stopping_ = false;
    }
  }
  flush_all();
}

void ListFlusher::forget_folders() {
  std::lock_guard<std::mutex> hold(mu_);
  folders_done_.clear();
}

ListFlusher& list_flusher() {
  static NoDestructor<ListFlusher> flusher;
  return *flusher;
}

}  // namespace qn
