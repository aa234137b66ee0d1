#include "sender/link.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "sender/has_pipeline.h"
#include "wire/digest_pipe.h"

namespace qn {
namespace {

constexpr std::size_t kPiece = 256 * 1024;  // file bytes read, digested and sent at a time

std::string where(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// Written to while it was read: what it was offered as, which the PC will take it for, may
// be a mix of old and new bytes. A rewrite of the same size within the same second moves
// only the finer times.
bool changed_since(const EntryInfo& before, const std::optional<EntryInfo>& after) {
  if (!after || after->kind != EntryKind::file || after->size != before.size ||
      after->mtime != before.mtime || after->mtime_ns != before.mtime_ns)
    return true;
  // A change time that one of the two could not get tells nothing.
  return before.ctime_ns != 0 && after->ctime_ns != 0 && after->ctime_ns != before.ctime_ns;
}

}  // namespace

std::string duration_text(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string ReplyDeadline::text() const { return duration_text(ms_); }

bool ReplyDeadline::before_receive(Socket s) noexcept {
  const Platform& p = platform();
  std::uint64_t now = p.sys->sys_tick_ms();
  if (!started_) {
    started_ = true;
    deadline_ms_ = now + static_cast<std::uint64_t>(ms_ > 0 ? ms_ : 0);
  }
  // The receive comes only once there is something to take: no wait is longer than what
  // is left of the time.
  while (now < deadline_ms_) {
    std::array<Socket, 1> socks{s};
    std::array<bool, 1> ready{};
    const auto left = static_cast<int>(deadline_ms_ - now);
    // A failed wait is left to the receive, which then reports what is wrong.
    if (p.net->net_wait_readable(std::span<const Socket>(socks), left, std::span<bool>(ready)) != 0)
      return true;
    now = p.sys->sys_tick_ms();
  }
  expired_ = true;
  return false;
}

PhoneLink::PhoneLink(std::string ip, int port, std::string id, std::string key, int timeout_ms,
                     int connect_timeout_ms)
    : ip_(std::move(ip)),
      port_(port),
      id_(std::move(id)),
      key_(std::move(key)),
      deadline_(timeout_ms),
      connect_timeout_ms_(connect_timeout_ms) {}

PhoneLink::~PhoneLink() { close(); }

void PhoneLink::close() {
  if (!sock_.valid()) return;
  in_.reset();
  platform().net->net_close(sock_);
  sock_ = Socket{};
}

LinkState PhoneLink::lost(std::string why) {
  message_ = std::move(why);
  close();
  return LinkState::lost;
}

LinkState PhoneLink::impostor(std::string why) {
  message_ = std::move(why);
  close();
  return LinkState::impostor;
}

bool PhoneLink::send_text(const std::string& text) {
  return send_all(sock_, text.data(), text.size());
}

bool PhoneLink::read_line(std::string& line) { return recv_line(*in_, line, kLineCapacity); }

std::string PhoneLink::ended_at(const char* what) const {
  if (deadline_.expired())
    return std::string("the PC did not answer ") + what + " within " + deadline_.text();
  return "the connection to the PC was lost";
}

LinkState PhoneLink::open() {
  close();
  reached_ = false;
  connect_timed_out_ = false;
  answered_ = false;
  Net& net = *platform().net;
  sock_ = net.net_socket(SockKind::stream);
  if (!sock_.valid()) return lost("cannot make a network socket");
  // A PC whose queue is full, or a host that drops the request, would hold us for minutes.
  const Status st = net.net_connect_within(sock_, ip_, port_, connect_timeout_ms_);
  if (st.err == Err::timed_out) {
    connect_timed_out_ = true;
    return lost("the PC at " + where(ip_, port_) + " did not take the connection within " +
                duration_text(connect_timeout_ms_) +
                " (is quill_nest running there, and does the PC's firewall let TCP port " +
                std::to_string(port_) + " in?)");
  }
  if (!st.ok())
    return lost("cannot connect to " + where(ip_, port_) + ": " + error_in_words(st.code) +
                " (is quill_nest running there?)");
  reached_ = true;
  // A send waits no longer for the PC to take more than a reply may take to come.
  net.net_set_timeouts(sock_, deadline_.ms());
  in_ = std::make_unique<LineReader>(sock_);
  in_->set_guard(&deadline_);
  next_req_ = 1;

  std::uint8_t nonce[kNonceBytes];
  if (!platform().crypto->crypto_random(nonce, sizeof nonce))
    return lost("no random numbers for the handshake");
  const std::string client_nonce = to_hex(nonce, sizeof nonce);
  // One time for the whole handshake, however the PC spreads it over its two replies.
  deadline_.arm();
  const auto ended = [&](const char* at) {
    return lost("the PC at " + where(ip_, port_) +
                (deadline_.expired() ? " did not finish the handshake within " + deadline_.text()
                                     : std::string(" closed the connection at ") + at));
  };
  std::string line;
  if (!send_text(hello_line(id_, client_nonce)) || !read_line(line)) return ended("HELLO");
  const std::optional<std::string> server_nonce = parse_nonce(line);
  if (!server_nonce)
    return lost("the PC at " + where(ip_, port_) + " did not answer HELLO with NONCE");
  const HandshakeValues v{id_, *server_nonce, client_nonce};
  if (!send_text(auth_line(client_proof(key_, v))) || !read_line(line)) return ended("AUTH");
  switch (check_ok(line, key_, v)) {
    case OkCheck::proven: break;
    case OkCheck::refused:
      // In the PC's words, but never able to steer the terminal.
      message_ = std::string(pc_reason(shown_text(line)));
      close();
      return LinkState::refused;
    case OkCheck::forged:
      return impostor("the PC at " + where(ip_, port_) +
                      " could not prove that it knows this phone's key: it is not your quill_nest");
    case OkCheck::unexpected:
      return lost("the PC at " + where(ip_, port_) + " did not answer AUTH with OK or NO");
  }
  session_key_ = derive_session_key(key_, v);
  signer_ = std::make_unique<KeyedDigest>(session_key_.data(), session_key_.size());
  checker_ = std::make_unique<KeyedDigest>(session_key_.data(), session_key_.size());
  message_.clear();
  return LinkState::ok;
}

OfferFields PhoneLink::fields_of(const Offer& offer) {
  return {std::to_string(next_req_++), std::to_string(offer.size), std::to_string(offer.mtime),
          offer.name_hex};
}

LinkState PhoneLink::ask(OfferFeed& feed, std::size_t first, const HasAnswer& answer) {
  if (!is_open()) return lost("not connected");
  HasPipeline pipeline(sock_, *in_, deadline_, *signer_, *checker_, feed, first, next_req_);
  HasEnd end = pipeline.run(answer);
  next_req_ = end.next_req;
  if (end.answered > 0) answered_ = true;
  if (end.state == LinkState::impostor) return impostor(std::move(end.why));
  if (end.state == LinkState::lost) return lost(std::move(end.why));
  return LinkState::ok;
}

LinkState PhoneLink::send_file(const Offer& listed, Reporter& reporter, FileResult& result) {
  result = FileResult{};
  result.size = listed.size;
  if (!is_open()) return lost("not connected");
  Fs& fs = *platform().fs;
  // Offered as it is now: it may have changed since the folder was walked.
  std::optional<EntryInfo> before = fs.fs_stat(listed.path);
  if (!before || before->kind != EntryKind::file) {
    result.reason = "vanished before it could be sent";
    return LinkState::ok;
  }
  Offer offer = listed;
  offer.size = before->size;
  offer.mtime = before->mtime < 0 ? 0 : before->mtime;
  result.size = offer.size;
  Status st;
  File f = fs.fs_open_read(offer.path, &st);
  if (!f.valid()) {
    result.reason = "cannot read it: " + error_in_words(st.code);
    return LinkState::ok;
  }
  OfferFields fields = fields_of(offer);
  std::string line;
  deadline_.arm();
  if (!send_text(command_line("FILE", *signer_, fields)) || !read_line(line)) {
    fs.fs_close(f);
    result.reason = ended_at("FILE");
    return lost(result.reason);
  }
  Reply r = check_file_reply(line, *checker_, fields.req, offer.size);
  LinkState state = LinkState::ok;
  switch (r.kind) {
    case ReplyKind::have:
      answered_ = true;
      result.status = FileStatus::already_there;
      break;
    case ReplyKind::err:
      answered_ = true;
      result.reason = "the PC says: " + std::string(pc_reason(r.text));
      break;
    case ReplyKind::send:
      answered_ = true;
      state = stream_file(f, offer, *before, fields, r.offset, reporter, result);
      break;
    case ReplyKind::bad_signature:
      result.reason = "the PC's answer is not signed with this phone's key";
      state = impostor(result.reason);
      break;
    default:
      result.reason = "the PC answered FILE with: " + shown_text(line);
      state = lost(result.reason);
      break;
  }
  fs.fs_close(f);
  return state;
}

LinkState PhoneLink::stream_file(File f, const Offer& offer, const EntryInfo& before,
                                 const OfferFields& fields, std::int64_t from, Reporter& reporter,
                                 FileResult& result) {
  Fs& fs = *platform().fs;
  // The digest covers the whole file: the bytes the PC holds are read here, not sent. The
  // pieces are digested on a helper while the next ones are read and sent.
  Hmac mac(session_key_.data(), session_key_.size());
  mac.feed(data_prefix(fields));
  DigestPipe digest(mac, kPiece, /*want_helper=*/true);
  if (!digest.ok()) {
    result.reason = "out of memory";
    return lost(result.reason);
  }
  std::int64_t done = 0;
  while (done < offer.size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(offer.size - done, kPiece));
    if (done < from) want = static_cast<std::size_t>(std::min<std::int64_t>(from - done, want));
    unsigned char* buf = digest.buffer();
    IoResult io = fs.fs_read(f, buf, want);
    if (!io.status.ok() || io.bytes == 0) {
      // The PC waits for exactly the promised bytes; only ending the session stops it.
      result.reason = io.status.ok() ? "it got shorter while being sent"
                                     : "reading it failed: " + error_in_words(io.status.code);
      return lost(result.reason);
    }
    digest.submit(io.bytes);
    if (done >= from) {
      if (!send_all(sock_, buf, io.bytes)) {
        result.reason = "the connection to the PC was lost";
        return lost(result.reason);
      }
      reporter.bytes_sent(static_cast<std::int64_t>(io.bytes));
    }
    done += static_cast<std::int64_t>(io.bytes);
  }
  Digest d = digest.finish();
  std::string hex = to_hex(d.data(), d.size());
  const bool changed = changed_since(before, fs.fs_stat(offer.path));
  // A file written to meanwhile may have gone out as a mix of old and new bytes: a digest
  // line that cannot match makes the PC discard what it received.
  if (changed) hex[0] = hex[0] == '0' ? '1' : '0';
  std::string line;
  deadline_.arm();
  if (!send_text(hex + "\n") || !read_line(line)) {
    result.reason = changed ? "it changed while sending, and " + ended_at("the upload")
                            : ended_at("the upload");
    return lost(result.reason);
  }
  Reply r = check_saved_reply(line, *checker_, fields.req);
  switch (r.kind) {
    case ReplyKind::saved:
      if (changed) {
        result.reason = "it changed while sending";  // the PC took it anyway: say so
        return LinkState::ok;
      }
      result.status = FileStatus::sent;
      result.resumed_at = from;
      return LinkState::ok;
    case ReplyKind::err:
      result.reason = changed ? "it changed while sending; the PC discarded it, send it again"
                              : "the PC says: " + std::string(pc_reason(r.text));
      return LinkState::ok;
    case ReplyKind::bad_signature:
      result.reason = "the PC's answer is not signed with this phone's key";
      return impostor(result.reason);
    default:
      result.reason = "the PC answered the upload with: " + shown_text(line);
      return lost(result.reason);
  }
}

}  // namespace qn
