/*
 * Sends HAS lines on one thread while another reads the signed replies, so many questions can be
 * open at once. The writer takes offers from the feed, records each in the window, batches the
 * lines and publishes how far it has sent; the reader matches replies to offers by position and
 * publishes how far it has got. Those two marks share one mutex and hold the writer to kHasWindow
 * open lines. HasPipeline::run reads on the caller's thread and joins the writer before returning.
 */
#include "sender/has_pipeline.h"

#include <charconv>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "wire/protocol.h"

namespace qn {

HasWindow::HasWindow(std::size_t first) : sent_(first), answered_(first), in_flight_(kHasWindow) {}

void HasWindow::mark_sent(std::size_t upto) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    sent_ = upto;
  }
  cv_.notify_all();
}

bool HasWindow::wait_for_room(std::size_t k, std::size_t& answered) {
  std::unique_lock<std::mutex> hold(mu_);
  // Only sent lines are answered, so k is not below answered_ and the unsigned difference counts
  // the open lines. With answered_ at 100, k may go up to 100 + kHasWindow - 1; the next one
  // waits. A stop ends the wait even when there is room.
  cv_.wait(hold, [&] { return stop_ || k - answered_ < kHasWindow; });
  if (stop_) return false;
  answered = answered_;
  return true;
}

bool HasWindow::stopped() {
  std::lock_guard<std::mutex> hold(mu_);
  return stop_;
}

void HasWindow::writer_done() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    writer_done_ = true;
  }
  cv_.notify_all();
}

void HasWindow::tell(std::size_t upto) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    answered_ = upto;
  }
  cv_.notify_all();
}

bool HasWindow::wait_for_line(std::size_t got, std::size_t& sent) {
  // Told first, because the writer may be waiting for this very progress before it can send the
  // line waited for here.
  tell(got);
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return got < sent_ || writer_done_; });
  if (got >= sent_) return false;
  sent = sent_;
  return true;
}

void HasWindow::stop() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

HasWriter::HasWriter(Socket sock, KeyedDigest& signer, OfferFeed& feed, HasWindow& window,
                     const HasNumbers& numbers)
    : sock_(sock),
      signer_(signer),
      feed_(feed),
      window_(window),
      numbers_(numbers),
      answered_seen_(numbers.first()),
      k_(numbers.first()) {}

void HasWriter::run() {
  for (;;) {
    if (!make_room()) break;
    const Offer* o = next_offer();
    if (!o) break;
    add_line(*o);
    if (batch_.size() >= kHasBatchBytes && !flush()) break;
  }
  finish();
}

bool HasWriter::make_room() {
  // answered_seen_ can only lag behind the window's own mark, so this test errs towards waiting
  // and the lock is taken only when the window looks full.
  if (k_ - answered_seen_ < kHasWindow) return true;
  // The reader may be waiting for the lines still in the batch.
  if (!batch_.empty() && !flush()) return false;
  return window_.wait_for_room(k_, answered_seen_);
}

const Offer* HasWriter::next_offer() {
  if (used_ == have_) {
    bool ended = false;
    have_ = feed_.get(k_, kTake, taken_, ended);
    used_ = 0;
    if (have_ == 0 && ended) return nullptr;
    if (have_ == 0) {
      // The walk is behind: what is ready goes out before waiting for more.
      if (!flush()) return nullptr;
      const Offer* o = feed_.wait(k_);
      if (!o) return nullptr;
      taken_[0] = o;
      have_ = 1;
    }
  }
  return taken_[used_++];
}

void HasWriter::add_line(const Offer& o) {
  // Stored before flush publishes the line: the reader looks at this slot only after seeing the
  // sent mark pass k_, and the mutex makes the write visible to it.
  window_.place(k_) = &o;
  char req[24], size[24], mtime[24];
  const auto text = [](char(&buf)[24], auto v) {
    return std::string_view(
        buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  };
  append_command_line(batch_, "HAS", signer_, text(req, numbers_.of(k_)), text(size, o.size),
                      text(mtime, o.mtime), o.name_hex);
  ++k_;
}

bool HasWriter::flush() {
  // After a failed send no reply comes: the reader ends on the broken connection.
  failed_ = !batch_.empty() && !send_all(sock_, batch_.data(), batch_.size());
  batch_.clear();
  if (!failed_) window_.mark_sent(k_);
  return !failed_;
}

void HasWriter::finish() {
  // Once the reader has stopped, nothing more it would read goes out.
  if (!failed_ && !window_.stopped() && !batch_.empty()) flush();
  // Comes after the last flush and on every way out of run; without it the reader could wait for
  // ever for another line.
  window_.writer_done();
}

HasReader::HasReader(LineReader& in, ReplyDeadline& deadline, KeyedDigest& checker,
                     HasWindow& window, const HasNumbers& numbers)
    : in_(in), deadline_(deadline), checker_(checker), window_(window), numbers_(numbers) {}

LinkState HasReader::run(const HasAnswer& answer, std::string& why) {
  const std::size_t first = numbers_.first();
  std::size_t sent_seen = first;
  for (std::size_t got = first;; ++got) {
    // sent_seen saves asking the window about lines known to be out: starting from 0 with 40 sent,
    // replies 0 to 39 are read without wait_for_line, and at 40 the reader asks again.
    if (got >= sent_seen) {
      if (!window_.wait_for_line(got, sent_seen)) return LinkState::ok;
    } else if ((got - first) % kTellEvery == 0) {
      // The offers before got are fully dealt with, callback included, so the writer cannot reuse
      // a slot the reader still needs.
      window_.tell(got);
    }
    // Only once its line has gone out: the time is the PC's alone.
    deadline_.arm();
    if (!recv_line(in_, line_, kLineCapacity)) {
      why = deadline_.expired() ? "the PC did not answer HAS within " + deadline_.text()
                                : "the connection to the PC was lost";
      return LinkState::lost;
    }
    const Offer& o = *window_.place(got);
    Reply r = check_has_reply(line_, checker_, std::to_string(numbers_.of(got)));
    if (r.kind == ReplyKind::bad_signature) {
      why = "the PC's answer about " + o.path + " is not signed with this phone's key";
      return LinkState::impostor;
    }
    if (r.kind != ReplyKind::have && r.kind != ReplyKind::missing && r.kind != ReplyKind::err) {
      why = "the PC answered HAS with: " + shown_text(line_);
      return LinkState::lost;
    }
    ++answered_;
    answer(got, o, r);
  }
}

// numbers_ must be declared ahead of writer_ in the class, as the writer's constructor calls
// numbers.first().
HasPipeline::HasPipeline(Socket sock, LineReader& in, ReplyDeadline& deadline, KeyedDigest& signer,
                         KeyedDigest& checker, OfferFeed& feed, std::size_t first,
                         std::uint64_t first_req)
    : sock_(sock),
      numbers_(first, first_req),
      window_(first),
      writer_(sock, signer, feed, window_, numbers_),
      reader_(in, deadline, checker, window_, numbers_) {}

HasEnd HasPipeline::run(const HasAnswer& answer) {
  std::thread writer([this] { writer_.run(); });
  HasEnd end;
  end.state = reader_.run(answer, end.why);
  // Wakes a writer waiting for room that no further reply will make; it has to come before the
  // join.
  window_.stop();
  // A writer still sending ends once the PC takes its batch or the send time-out passes;
  // ending our side first wakes it at once where the system allows.
  if (end.state != LinkState::ok) platform().net->net_shutdown_send(sock_);
  writer.join();
  end.next_req = numbers_.of(window_.sent());
  end.answered = reader_.answered();
  return end;
}

}  // namespace qn
