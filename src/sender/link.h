// One session with the PC, from the phone's side: connect, handshake, HAS, FILE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/types.h"
#include "sender/offers.h"
#include "sender/replies.h"
#include "sender/report.h"
#include "wire/line_transport.h"

namespace qn {

constexpr std::size_t kHasWindow = 4096;           // HAS lines sent ahead of the replies read
constexpr std::size_t kHasBatchBytes = 64 * 1024;  // HAS lines passed to one send
constexpr int kReplyTimeoutMs = 30000;    // the PC's time for the handshake and for each reply
constexpr int kConnectTimeoutMs = 10000;  // the PC's time to take a connection

// "30 s", or "500 ms" for a time that is not whole seconds.
std::string duration_text(int ms);

// The PC's time for one expected reply, however its bytes trickle in: a receive time-out
// alone starts again with every byte. Asked before every receive of the session's reader;
// the time runs from the first receive after arm(), so a reply already buffered costs no
// clock reading. One per session, on the thread that reads.
class ReplyDeadline final : public ReceiveGuard {
 public:
  explicit ReplyDeadline(int ms) noexcept : ms_(ms) {}
  // For the next reply: its time starts at its first receive.
  void arm() noexcept {
    started_ = false;
    expired_ = false;
  }
  // The last read ended because the time was up.
  bool expired() const noexcept { return expired_; }
  int ms() const noexcept { return ms_; }
  // "30 s", or "500 ms" for a time that is not whole seconds.
  std::string text() const;
  bool before_receive(Socket s) noexcept override;

 private:
  int ms_;
  bool started_ = false;
  bool expired_ = false;
  std::uint64_t deadline_ms_ = 0;
};

enum class LinkState {
  ok,
  refused,   // the PC sent NO: message holds its reason
  impostor,  // the PC could not prove it knows the key, or signed a reply wrongly
  lost,      // no connection, or it broke or went off the protocol; message says which
};

class PhoneLink {
 public:
  // timeout_ms: how long the PC may take over the handshake and over each reply, and to
  // take more of what is sent; connect_timeout_ms: how long it may take to take a connection.
  PhoneLink(std::string ip, int port, std::string id, std::string key,
            int timeout_ms = kReplyTimeoutMs, int connect_timeout_ms = kConnectTimeoutMs);
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  // Connects and runs the handshake; nothing else is sent before the PC's proof is checked.
  LinkState open();
  bool is_open() const { return sock_.valid(); }
  void close();
  // Why the last call did not end in ok.
  const std::string& message() const { return message_; }
  // The last open() reached the PC: the connection was made, whatever became of it.
  bool reached() const { return reached_; }
  // The last open() gave up on a connection the PC did not take in time: trying again at
  // once would cost the same wait.
  bool connect_timed_out() const { return connect_timed_out_; }
  // The PC has answered about a file (HAS, FILE or the upload) since the last open().
  bool answered() const { return answered_; }

  // Asks about the feed's offers from index first to the end of the walk with HAS, many
  // lines in flight, replies matched in order. answer gets each offer's index in the feed,
  // the offer and its checked reply (have, missing or err). Ends at the first reply that is
  // not one of those; the offers after it have no answer.
  LinkState ask(OfferFeed& feed, std::size_t first,
                const std::function<void(std::size_t, const Offer&, const Reply&)>& answer);

  // Offers one file with FILE and sends what the PC does not hold yet; result says what
  // became of the file. A file that changes while it is sent is reported, never stored.
  LinkState send_file(const Offer& offer, Reporter& reporter, FileResult& result);

 private:
  LinkState lost(std::string why);
  LinkState impostor(std::string why);
  bool send_text(const std::string& text);
  // One line from the PC, within the deadline armed for it.
  bool read_line(std::string& line);
  // Why the wait for the answer to what ended: the time ran out, or the connection broke.
  std::string ended_at(const char* what) const;
  OfferFields fields_of(const Offer& offer);
  LinkState stream_file(File f, const Offer& offer, const EntryInfo& before,
                        const OfferFields& fields, std::int64_t from, Reporter& reporter,
                        FileResult& result);

  std::string ip_;
  int port_;
  std::string id_;
  std::string key_;
  Socket sock_;
  ReplyDeadline deadline_;
  int connect_timeout_ms_;
  std::unique_ptr<LineReader> in_;
  Digest session_key_{};
  // The session key scheduled once: one digest per thread that signs or checks.
  std::unique_ptr<KeyedDigest> signer_;   // command lines
  std::unique_ptr<KeyedDigest> checker_;  // replies
  std::uint64_t next_req_ = 1;
  std::string message_;
  bool reached_ = false;
  bool connect_timed_out_ = false;
  bool answered_ = false;
};

}  // namespace qn
