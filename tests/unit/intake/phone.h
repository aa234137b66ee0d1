// The phone's side of an upload, for intake tests: a TCP pair on 127.0.0.1, the session's
// intake context on the server side, and the phone's half of the exchange computed from the
// protocol.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "intake/context.h"
#include "intake/received_list.h"
#include "intake/upload.h"
#include "platform/platform.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {
// Names the outcome in a failed expectation.
inline void PrintTo(UploadEnd e, std::ostream* os) {
  *os << (e == UploadEnd::replied ? "replied" : "end_session");
}
}  // namespace qn

namespace qn::test {

// Both ends of a loopback connection; closed on destruction.
struct Loopback {
  Loopback();
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  bool ok() const { return server.valid() && client.valid(); }
  void close_client();
  void close_server();

  Socket server;  // what the worker owns
  Socket client;  // the phone
};

// Sends all of data on s.
bool send_text(Socket s, std::string_view data);
// One LF-ended line from s without its LF; nothing at end of stream or error. Reads one byte
// at a time so nothing past the line is taken.
std::optional<std::string> read_line(Socket s);

// The data digest a phone computes for one FILE request over the whole file.
std::string data_digest(const Digest& key, const FileOffer& offer, std::string_view file);

// name (UTF-8) as name_hex.
std::string to_name_hex(std::string_view name);

// An offer of file bytes named name with the given mtime and request number.
FileOffer make_offer(std::string_view name, std::int64_t size, std::int64_t mtime,
                     const std::string& request = "1");

// What a session lends intake, on the server end of a loopback pair, for phone "pixel"
// with a fixed key.
// board and placement are the server's, shared by every session of a test.
struct TestSession {
  TestSession(const std::string& folder, Board& board, std::mutex& placement, int split_month = 0);
  ~TestSession();

  Loopback link;
  std::unique_ptr<LineReader> reader;
  Digest key;
  std::string phone_name = "pixel";
  std::string folder;
  ReceivedList received;
  SessionDirs dirs;
  IntakeContext session;  // refers to the members above
};

// Runs receive_upload on its own thread while the test plays the phone.
class UploadRun {
 public:
  UploadRun(IntakeContext& ctx, const FileOffer& offer);
  ~UploadRun();
  // Waits for receive_upload and gives how it ended.
  UploadEnd finish();
  // After finish: the refusal it gave back for the command loop to send. The server end
  // then stops sending, so a phone waiting for a line reads the end instead.
  std::optional<ErrReason> refusal() const { return outcome_.refusal; }

 private:
  UploadOutcome outcome_{UploadEnd::end_session, std::nullopt};
  bool joined_ = false;
  std::thread thread_;  // last: it starts once the fields above exist
};

// What the phone does after the server's "SEND n".
struct PhonePlan {
  std::optional<std::size_t> cut_at = {};       // send the bytes up to this offset, then end
  std::optional<std::string> digest_line = {};  // instead of the right data digest
  std::string trailer = {};                     // sent right behind the digest line
};

struct Exchange {
  std::string first;                       // the server's first line: "SEND n" or an ERR reply
  std::optional<ErrReason> refusal;        // given back by receive_upload, not sent
  std::optional<std::string> reply;        // the reply after the data, when one was sent
  UploadEnd end = UploadEnd::end_session;  // what receive_upload returned
};

// One FILE exchange: receive_upload on its own thread, the phone on this one (its bytes
// from a helper thread, so a server that stops reading never blocks the test). When the
// upload ends without a reply the server end is closed.
Exchange run_exchange(TestSession& ts, const FileOffer& offer, std::string_view file,
                      const PhonePlan& plan = {});

}  // namespace qn::test
