// One run of pipelined HAS lines: they go out on a thread of their own while the calling
// thread reads and checks the replies in order. The PC is never left waiting for the next
// line, and neither side can fill the other's buffers while it waits itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "sender/link.h"
#include "sender/offers.h"
#include "sender/replies.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {

// Gets each offer's index in the feed, the offer and its checked reply.
using HasAnswer = std::function<void(std::size_t, const Offer&, const Reply&)>;

// The request numbers of a run follow each other from first_req, so the reader knows every
// reply's number without asking the writer.
class HasNumbers {
 public:
  HasNumbers(std::size_t first, std::uint64_t first_req) : first_(first), first_req_(first_req) {}
  std::size_t first() const { return first_; }
  // The number of the line about offer k; of the end of the lines sent, the next one free.
  std::uint64_t of(std::size_t k) const { return first_req_ + (k - first_); }

 private:
  std::size_t first_;
  std::uint64_t first_req_;
};

// What the writer and the reader share: how far each has come, and the offer of every line
// in flight. The window bounds how far the writer runs ahead of the replies read.
class HasWindow {
 public:
  explicit HasWindow(std::size_t first);

  // The place of the line about offer k, at its index modulo the window: the writer fills it
  // before the line goes out, and reuses it only once the reply has been read.
  const Offer*& place(std::size_t k) { return in_flight_[k % kHasWindow]; }

  // The writer's side.
  void mark_sent(std::size_t upto);  // offers [first, upto) have gone out
  // Waits until the line about offer k fits in the window, then answered holds the reader's
  // progress; false once the reader has stopped.
  bool wait_for_room(std::size_t k, std::size_t& answered);
  bool stopped();
  void writer_done();

  // The reader's side.
  void tell(std::size_t upto);  // offers [first, upto) have their reply
  // Tells got and waits until the line about offer got has gone out, then sent holds the
  // writer's progress; false when the writer is done without it.
  bool wait_for_line(std::size_t got, std::size_t& sent);
  void stop();  // the reader reads no more: the writer ends

  // Once the writer has ended: offers [first, sent()) went out.
  std::size_t sent() const { return sent_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t sent_;
  std::size_t answered_;
  bool writer_done_ = false;
  bool stop_ = false;
  std::vector<const Offer*> in_flight_;
};

// Sends a HAS line for every offer of the feed from first to the end of the walk, or until
// the reader stops or a send fails. Offers are taken from the feed a run at a time and the
// lines passed to the socket a batch at a time; the reader's progress is looked at only when
// the window seems full: one lock for many lines.
class HasWriter {
 public:
  HasWriter(Socket sock, KeyedDigest& signer, OfferFeed& feed, HasWindow& window,
            const HasNumbers& numbers);
  void run();

 private:
  bool make_room();
  const Offer* next_offer();
  void add_line(const Offer& o);
  bool flush();
  void finish();

  static constexpr std::size_t kTake = 256;

  Socket sock_;
  KeyedDigest& signer_;
  OfferFeed& feed_;
  HasWindow& window_;
  const HasNumbers& numbers_;
  std::string batch_;
  bool failed_ = false;
  const Offer* taken_[kTake];
  std::size_t have_ = 0;  // offers in taken_
  std::size_t used_ = 0;  // of them, those with a line
  std::size_t answered_seen_;
  std::size_t k_;  // the offer of the next line
};

// Reads the reply to every line the writer sent, in order, checks it and hands it on. Each
// reply has the deadline's time, from when the reader starts to wait for it.
class HasReader {
 public:
  HasReader(LineReader& in, ReplyDeadline& deadline, KeyedDigest& checker, HasWindow& window,
            const HasNumbers& numbers);
  // ok once the writer is done and every line it sent has its answer. Otherwise lost or
  // impostor, why says what happened, and the offers from the one it names on have none.
  LinkState run(const HasAnswer& answer, std::string& why);
  // The replies handed on so far.
  std::size_t answered() const { return answered_; }

 private:
  // The reader tells the writer how far it has come every so often and before it waits,
  // not after every reply.
  static constexpr std::size_t kTellEvery = 256;

  LineReader& in_;
  ReplyDeadline& deadline_;
  KeyedDigest& checker_;
  HasWindow& window_;
  const HasNumbers& numbers_;
  std::string line_;
  std::size_t answered_ = 0;
};

struct HasEnd {
  LinkState state = LinkState::ok;  // ok, lost or impostor
  std::string why;
  std::uint64_t next_req = 0;  // the request number after the last line sent
  std::size_t answered = 0;    // offers that got their reply
};

// Asks about the feed's offers from index first on, the first line numbered first_req. The
// socket, the reader and its deadline are the session's; signer signs the lines on the
// writer's thread, checker checks the replies on the caller's.
class HasPipeline {
 public:
  HasPipeline(Socket sock, LineReader& in, ReplyDeadline& deadline, KeyedDigest& signer,
              KeyedDigest& checker, OfferFeed& feed, std::size_t first, std::uint64_t first_req);
  HasPipeline(const HasPipeline&) = delete;
  HasPipeline& operator=(const HasPipeline&) = delete;

  // Once only.
  HasEnd run(const HasAnswer& answer);

 private:
  Socket sock_;
  HasNumbers numbers_;
  HasWindow window_;
  HasWriter writer_;
  HasReader reader_;
};

}  // namespace qn
