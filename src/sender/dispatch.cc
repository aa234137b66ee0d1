#include "sender/dispatch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "sender/link.h"

namespace qn {
namespace {

constexpr int kReconnectPauseMs = 500;

class Run {
 public:
  Run(const RunPlan& plan, OfferFeed& feed, Reporter& reporter)
      : plan_(plan), feed_(feed), reporter_(reporter) {}

  RunResult go() {
    if (plan_.jobs <= 1) {
      job(0);
    } else {
      std::vector<std::thread> threads;
      for (int j = 0; j < plan_.jobs; ++j) threads.emplace_back([this, j] { job(j); });
      for (std::thread& t : threads) t.join();
    }
    if (end_ == RunEnd::done) {
      std::string why = lost_message_.empty() ? "not sent" : "not sent: " + lost_message_;
      // The walk has ended when the asking ended normally; after a lost connection wait
      // for it too, so every offer gets its line.
      for (std::size_t i = 0; const Offer* o = feed_.wait(i); ++i)
        finish(i, {FileStatus::failed, why, 0, o->size});
    }
    return {end_, message_};
  }

 private:
  // The first job asks about every offer on one session, pipelined, while the walk goes
  // on; every job then takes the missing files from one queue. A job opens its session
  // only when it has something to do.
  void job(int j) {
    PhoneLink link(plan_.target.host, plan_.target.port, plan_.id, plan_.key, plan_.timeout_ms,
                   plan_.connect_timeout_ms);
    if (j == 0) {
      ask_all(link);
      {
        std::lock_guard<std::mutex> hold(mu_);
        asking_ = false;
      }
      cv_.notify_all();
    }
    if (!plan_.dry_run) send_missing(link);
  }

  // Opens the link when it is not open, retrying a broken connection a few times.
  bool ensure_open(PhoneLink& link) {
    int failures = 0;
    while (!link.is_open()) {
      if (stopped()) return false;
      const LinkState st = link.open();
      if (link.reached()) {
        std::lock_guard<std::mutex> hold(mu_);
        reached_ = true;
      }
      switch (st) {
        case LinkState::ok: return true;
        case LinkState::refused: halt(RunEnd::refused, link.message()); return false;
        case LinkState::impostor: halt(RunEnd::impostor, link.message()); return false;
        case LinkState::lost:
          session_lost(link);
          // A connection not taken in time is not tried again: each try costs the whole wait.
          if (link.connect_timed_out() || ++failures > kReconnects) {
            // A PC never reached in this run gets one line, not one for each file.
            if (!link.reached() && !reached_any()) halt(RunEnd::unreachable, link.message());
            return false;
          }
          platform().sys->sys_sleep_ms(kReconnectPauseMs);
          break;
      }
    }
    return true;
  }

  // A session that breaks before a single answer counts toward the run's stop.
  void ask_all(PhoneLink& link) {
    std::size_t pos = 0;
    while (ensure_open(link)) {
      LinkState st = link.ask(feed_, pos, [&](std::size_t i, const Offer& o, const Reply& r) {
        answer(i, o, r);
        pos = i + 1;
      });
      if (st == LinkState::ok) return;
      if (st == LinkState::impostor) return halt(RunEnd::impostor, link.message());
      session_lost(link);
    }
  }

  void answer(std::size_t i, const Offer& o, const Reply& r) {
    switch (r.kind) {
      case ReplyKind::have: return finish(i, {FileStatus::already_there, {}, 0, o.size}, o.path);
      case ReplyKind::err:
        return finish(
            i, {FileStatus::failed, "the PC says: " + std::string(pc_reason(r.text)), 0, o.size},
            o.path);
      default: break;
    }
    if (plan_.dry_run) return finish(i, {FileStatus::would_send, {}, 0, o.size}, o.path);
    {
      std::lock_guard<std::mutex> hold(mu_);
      queue_.push_back(i);
    }
    cv_.notify_one();
  }

  void send_missing(PhoneLink& link) {
    for (;;) {
      std::optional<std::size_t> i = take();
      if (!i) return;
      if (!ensure_open(link)) {
        // Another job may still get through; what is left at the end fails.
        std::lock_guard<std::mutex> hold(mu_);
        queue_.push_back(*i);
        return;
      }
      const Offer& o = *feed_.wait(*i);
      reporter_.file_started(o.path);
      FileResult r;
      LinkState st = link.send_file(o, reporter_, r);
      finish(*i, r);
      if (st == LinkState::impostor) return halt(RunEnd::impostor, link.message());
      if (st == LinkState::lost) session_lost(link);
      else if (link.answered()) made_progress();
    }
  }

  // The next missing file; waits while the asking may still find some.
  std::optional<std::size_t> take() {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return stop_ || next_ < queue_.size() || !asking_; });
    if (stop_ || next_ >= queue_.size()) return std::nullopt;
    return queue_[next_++];
  }

  void finish(std::size_t i, const FileResult& r) { finish(i, r, feed_.wait(i)->path); }
  void finish(std::size_t i, const FileResult& r, const std::string& path) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (answered_.size() <= i) answered_.resize(i + 1, 0);
      if (answered_[i]) return;
      answered_[i] = 1;
    }
    reporter_.file_done(path, r);
  }

  void halt(RunEnd end, const std::string& message) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!stop_) {
        stop_ = true;
        end_ = end;
        message_ = message;
      }
    }
    feed_.stop();
    cv_.notify_all();
  }

  // A session ended without being asked to. One that reached the PC and got no answer
  // about any file counts toward the stop; one that got an answer starts the count again.
  // A connection that could not be made is the job's own retry count's concern.
  void session_lost(const PhoneLink& link) {
    bool stall = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      lost_message_ = link.message();
      if (link.answered()) fruitless_ = 0;
      else if (link.reached()) stall = ++fruitless_ == kFruitlessSessionsMax;
    }
    if (stall)
      halt(RunEnd::stalled, "stopped: the PC at " + plan_.target.host + ":" +
                                std::to_string(plan_.target.port) + " answered nothing in " +
                                std::to_string(kFruitlessSessionsMax) +
                                " sessions in a row (the last: " + link.message() + ")");
  }

  // Any answer from the PC, in any job, starts the count of fruitless sessions again.
  void made_progress() {
    std::lock_guard<std::mutex> hold(mu_);
    fruitless_ = 0;
  }

  bool stopped() {
    std::lock_guard<std::mutex> hold(mu_);
    return stop_;
  }

  bool reached_any() {
    std::lock_guard<std::mutex> hold(mu_);
    return reached_;
  }

  const RunPlan& plan_;
  OfferFeed& feed_;
  Reporter& reporter_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> answered_;
  std::vector<std::size_t> queue_;
  std::size_t next_ = 0;
  bool asking_ = true;
  bool stop_ = false;
  RunEnd end_ = RunEnd::done;
  std::string message_;
  std::string lost_message_;
  int fruitless_ = 0;     // sessions in a row lost before any answer
  bool reached_ = false;  // some session of the run made its connection
};

}  // namespace

RunResult run_offers(const RunPlan& plan, OfferFeed& feed, Reporter& reporter) {
  Run run(plan, feed, reporter);
  return run.go();
}

}  // namespace qn
