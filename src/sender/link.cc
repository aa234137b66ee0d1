#include "sender/link.h"

#include <algorithm>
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

}  // namespace

PhoneLink::PhoneLink(std::string ip, int port, std::string id, std::string key)
    : ip_(std::move(ip)), port_(port), id_(std::move(id)), key_(std::move(key)) {}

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

LinkState PhoneLink::open() {
  close();
  Net& net = *platform().net;
  sock_ = net.net_socket(SockKind::stream);
  if (!sock_.valid()) return lost("cannot make a network socket");
  if (!net.net_connect(sock_, ip_, port_).ok())
    return lost("cannot connect to " + where(ip_, port_) + " (is quill_nest running there?)");
  net.net_set_timeouts(sock_, kSessionTimeoutMs);
  in_ = std::make_unique<LineReader>(sock_);
  next_req_ = 1;

  std::uint8_t nonce[kNonceBytes];
  if (!platform().crypto->crypto_random(nonce, sizeof nonce))
    return lost("no random numbers for the handshake");
  const std::string client_nonce = to_hex(nonce, sizeof nonce);
  std::string line;
  if (!send_text(hello_line(id_, client_nonce)) || !read_line(line))
    return lost("the PC at " + where(ip_, port_) + " closed the connection at HELLO");
  const std::optional<std::string> server_nonce = parse_nonce(line);
  if (!server_nonce)
    return lost("the PC at " + where(ip_, port_) + " did not answer HELLO with NONCE");
  const HandshakeValues v{id_, *server_nonce, client_nonce};
  if (!send_text(auth_line(client_proof(key_, v))) || !read_line(line))
    return lost("the PC at " + where(ip_, port_) + " closed the connection at AUTH");
  switch (check_ok(line, key_, v)) {
    case OkCheck::proven: break;
    case OkCheck::refused:
      message_ = line;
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
  HasPipeline pipeline(sock_, *in_, *signer_, *checker_, feed, first, next_req_);
  HasEnd end = pipeline.run(answer);
  next_req_ = end.next_req;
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
    result.reason = "cannot read it (" + platform().sys->sys_error_text(st.code) + ")";
    return LinkState::ok;
  }
  OfferFields fields = fields_of(offer);
  std::string line;
  if (!send_text(command_line("FILE", *signer_, fields)) || !read_line(line)) {
    fs.fs_close(f);
    result.reason = "the connection to the PC was lost";
    return lost(result.reason);
  }
  Reply r = check_file_reply(line, *checker_, fields.req, offer.size);
  LinkState state = LinkState::ok;
  switch (r.kind) {
    case ReplyKind::have: result.status = FileStatus::already_there; break;
    case ReplyKind::err: result.reason = "the PC answered: " + r.text; break;
    case ReplyKind::send: state = stream_file(f, offer, fields, r.offset, reporter, result); break;
    case ReplyKind::bad_signature:
      result.reason = "the PC's answer is not signed with this phone's key";
      state = impostor(result.reason);
      break;
    default:
      result.reason = "the PC answered FILE with: " + line;
      state = lost(result.reason);
      break;
  }
  fs.fs_close(f);
  return state;
}

LinkState PhoneLink::stream_file(File f, const Offer& offer, const OfferFields& fields,
                                 std::int64_t from, Reporter& reporter, FileResult& result) {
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
      result.reason = io.status.ok() ? "it got shorter while being sent" : "reading it failed";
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
  std::optional<EntryInfo> after = fs.fs_stat(offer.path);
  bool changed =
      !after || after->size != offer.size || (after->mtime < 0 ? 0 : after->mtime) != offer.mtime;
  // A file written to meanwhile may have gone out as a mix of old and new bytes: a digest
  // line that cannot match makes the PC discard what it received.
  if (changed) hex[0] = hex[0] == '0' ? '1' : '0';
  std::string line;
  if (!send_text(hex + "\n") || !read_line(line)) {
    result.reason = "the connection to the PC was lost";
    return lost(result.reason);
  }
  Reply r = check_saved_reply(line, *checker_, fields.req);
  switch (r.kind) {
    case ReplyKind::saved:
      if (changed) {
        result.reason = "it changed while being sent";  // the PC took it anyway: say so
        return LinkState::ok;
      }
      result.status = FileStatus::sent;
      result.resumed_at = from;
      return LinkState::ok;
    case ReplyKind::err:
      result.reason = changed ? "it changed while being sent; the PC discarded it, send it again"
                              : "the PC answered: " + r.text;
      return LinkState::ok;
    case ReplyKind::bad_signature:
      result.reason = "the PC's answer is not signed with this phone's key";
      return impostor(result.reason);
    default: result.reason = "the PC answered the upload with: " + line; return lost(result.reason);
  }
}

}  // namespace qn
