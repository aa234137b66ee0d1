// One session with the PC, from the phone's side: connect, handshake, HAS, FILE.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/types.h"
#include "sender/offers.h"
#include "sender/replies.h"
#include "sender/report.h"
#include "wire/line_transport.h"

namespace qn {

constexpr std::size_t kHasWindow = 4096;           // HAS lines sent ahead of the replies read
constexpr std::size_t kHasBatchBytes = 64 * 1024;  // HAS lines passed to one send

enum class LinkState {
  ok,
  refused,   // the PC sent NO: message holds its line
  impostor,  // the PC could not prove it knows the key, or signed a reply wrongly
  lost,      // no connection, or it broke or went off the protocol; message says which
};

class PhoneLink {
 public:
  PhoneLink(std::string ip, int port, std::string id, std::string key);
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  // Connects and runs the handshake; nothing else is sent before the PC's proof is checked.
  LinkState open();
  bool is_open() const { return sock_.valid(); }
  void close();
  // Why the last call did not end in ok.
  const std::string& message() const { return message_; }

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
  bool read_line(std::string& line);
  OfferFields fields_of(const Offer& offer);
  LinkState stream_file(File f, const Offer& offer, const OfferFields& fields, std::int64_t from,
                        Reporter& reporter, FileResult& result);

  std::string ip_;
  int port_;
  std::string id_;
  std::string key_;
  Socket sock_;
  std::unique_ptr<LineReader> in_;
  Digest session_key_{};
  // The session key scheduled once: one digest per thread that signs or checks.
  std::unique_ptr<KeyedDigest> signer_;   // command lines
  std::unique_ptr<KeyedDigest> checker_;  // replies
  std::uint64_t next_req_ = 1;
  std::string message_;
};

}  // namespace qn
