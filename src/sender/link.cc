#include "sender/link.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::size_t kPiece = 256 * 1024;  // file bytes read, digested and sent at a time

std::string where(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

constexpr std::uint64_t kRing = 4;  // pieces read ahead of the digest

// Digests a file's pieces on a thread of its own while the next ones are read and sent. The
// pieces live in a ring of buffers; one is filled again only once its bytes are digested.
class RingDigest {
 public:
  RingDigest(const Digest& key, std::string_view prefix) : mac_(key.data(), key.size()) {
    mac_.feed(prefix);
    for (auto& b : bufs_) {
      b.reset(new (std::nothrow) char[kPiece]);
      usable_ = usable_ && b != nullptr;
    }
    if (usable_) thread_ = std::thread([this] { run(); });
  }
  ~RingDigest() { close(); }
  RingDigest(const RingDigest&) = delete;
  RingDigest& operator=(const RingDigest&) = delete;

  bool usable() const { return usable_; }

  // The buffer for the next piece, once the digest has taken what it held.
  char* next_buffer() {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return handed_ - digested_ < kRing; });
    return bufs_[handed_ % kRing].get();
  }
  // Hands the buffer next_buffer gave, holding n bytes, to the digest.
  void hand_over(std::size_t n) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      sizes_[handed_ % kRing] = n;
      ++handed_;
    }
    cv_.notify_all();
  }
  // Waits until every piece is digested and finishes the digest.
  Digest finish() {
    close();
    return mac_.finish();
  }

 private:
  void run() {
    for (;;) {
      std::size_t slot, n;
      {
        std::unique_lock<std::mutex> hold(mu_);
        cv_.wait(hold, [&] { return handed_ > digested_ || closing_; });
        if (handed_ == digested_) return;  // closing, and nothing left
        slot = static_cast<std::size_t>(digested_ % kRing);
        n = sizes_[slot];
      }
      mac_.feed(bufs_[slot].get(), n);
      {
        std::lock_guard<std::mutex> hold(mu_);
        ++digested_;
      }
      cv_.notify_all();
    }
  }

  void close() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Hmac mac_;
  std::unique_ptr<char[]> bufs_[kRing];
  std::size_t sizes_[kRing] = {};
  bool usable_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t handed_ = 0;
  std::uint64_t digested_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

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

LinkState PhoneLink::ask(
    OfferFeed& feed, std::size_t first,
    const std::function<void(std::size_t, const Offer&, const Reply&)>& answer) {
  if (!is_open()) return lost("not connected");
  // The request numbers of this run of HAS lines follow each other from first_req, so the
  // reader knows every reply's number without asking the writer.
  const std::uint64_t first_req = next_req_;

  // The lines go out on a thread of their own while this one reads and checks the replies:
  // the PC is never left waiting for the next line, and neither side can fill the other's
  // buffers while it waits itself. The window bounds how far the writer runs ahead.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t sent = first;      // offers [first, sent) have gone out
  std::size_t answered = first;  // offers [first, answered) have their reply
  bool writer_done = false;
  bool stop = false;
  // The offer of every line in flight, at its index modulo the window: the writer fills a
  // place before the line goes out, and reuses it only once the reply has been read.
  std::vector<const Offer*> in_flight(kHasWindow);
  std::thread writer([&] {
    std::string batch;
    bool failed = false;
    auto flush = [&](std::size_t upto) {
      // After a failed send no reply comes: the reader ends on the broken connection.
      failed = !batch.empty() && !send_all(sock_, batch.data(), batch.size());
      batch.clear();
      if (!failed) {
        {
          std::lock_guard<std::mutex> hold(mu);
          sent = upto;
        }
        cv.notify_all();
      }
      return !failed;
    };
    // Offers are taken from the feed a run at a time, and the reader's progress is looked
    // at only when the window seems full: one lock for many lines.
    constexpr std::size_t kTake = 256;
    const Offer* taken[kTake];
    std::size_t have = 0, used = 0;
    std::size_t answered_seen = first;
    std::size_t k = first;
    for (;;) {
      if (k - answered_seen >= kHasWindow) {
        if (!batch.empty() && !flush(k)) break;
        std::unique_lock<std::mutex> hold(mu);
        cv.wait(hold, [&] { return stop || k - answered < kHasWindow; });
        if (stop) break;
        answered_seen = answered;
      }
      if (used == have) {
        bool ended = false;
        have = feed.get(k, kTake, taken, ended);
        used = 0;
        if (have == 0 && ended) break;
        if (have == 0) {
          // The walk is behind: what is ready goes out before waiting for more.
          if (!flush(k)) break;
          const Offer* o = feed.wait(k);
          if (!o) break;
          taken[0] = o;
          have = 1;
        }
      }
      const Offer* o = taken[used++];
      in_flight[k % kHasWindow] = o;
      char req[24], size[24], mtime[24];
      const auto text = [](char(&buf)[24], auto v) {
        return std::string_view(
            buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
      };
      append_command_line(batch, "HAS", *signer_, text(req, first_req + (k - first)),
                          text(size, o->size), text(mtime, o->mtime), o->name_hex);
      ++k;
      if (batch.size() >= kHasBatchBytes && !flush(k)) break;
    }
    bool halted;
    {
      std::lock_guard<std::mutex> hold(mu);
      halted = stop;
    }
    if (!failed && !halted && !batch.empty()) flush(k);
    {
      std::lock_guard<std::mutex> hold(mu);
      writer_done = true;
    }
    cv.notify_all();
  });

  LinkState state = LinkState::ok;
  std::string why;
  std::string line;
  // The reader tells the writer how far it has come every so often and before it waits,
  // not after every reply.
  constexpr std::size_t kTellEvery = 256;
  std::size_t sent_seen = first;
  auto tell = [&](std::size_t upto) {
    {
      std::lock_guard<std::mutex> hold(mu);
      answered = upto;
    }
    cv.notify_all();
  };
  for (std::size_t got = first;; ++got) {
    if (got >= sent_seen) {
      tell(got);
      std::unique_lock<std::mutex> hold(mu);
      cv.wait(hold, [&] { return got < sent || writer_done; });
      if (got >= sent) break;
      sent_seen = sent;
    } else if ((got - first) % kTellEvery == 0) {
      tell(got);
    }
    if (!read_line(line)) {
      state = LinkState::lost;
      why = "the connection to the PC was lost";
      break;
    }
    const Offer& o = *in_flight[got % kHasWindow];
    Reply r = check_has_reply(line, *checker_, std::to_string(first_req + (got - first)));
    if (r.kind == ReplyKind::bad_signature) {
      state = LinkState::impostor;
      why = "the PC's answer about " + o.path + " is not signed with this phone's key";
      break;
    }
    if (r.kind != ReplyKind::have && r.kind != ReplyKind::missing && r.kind != ReplyKind::err) {
      state = LinkState::lost;
      why = "the PC answered HAS with: " + line;
      break;
    }
    answer(got, o, r);
  }
  {
    std::lock_guard<std::mutex> hold(mu);
    stop = true;
  }
  cv.notify_all();
  // A writer still sending ends once the PC takes its batch or the send time-out passes;
  // ending our side first wakes it at once where the system allows.
  if (state != LinkState::ok) platform().net->net_shutdown_send(sock_);
  writer.join();
  next_req_ = first_req + (sent - first);
  if (state == LinkState::impostor) return impostor(why);
  if (state == LinkState::lost) return lost(why);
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
  // The digest covers the whole file: the bytes the PC holds are read here, not sent.
  RingDigest digest(session_key_, data_prefix(fields));
  if (!digest.usable()) {
    result.reason = "out of memory";
    return lost(result.reason);
  }
  std::int64_t done = 0;
  while (done < offer.size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(offer.size - done, kPiece));
    if (done < from) want = static_cast<std::size_t>(std::min<std::int64_t>(from - done, want));
    char* buf = digest.next_buffer();
    IoResult io = fs.fs_read(f, buf, want);
    if (!io.status.ok() || io.bytes == 0) {
      // The PC waits for exactly the promised bytes; only ending the session stops it.
      result.reason = io.status.ok() ? "it got shorter while being sent" : "reading it failed";
      return lost(result.reason);
    }
    digest.hand_over(io.bytes);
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
