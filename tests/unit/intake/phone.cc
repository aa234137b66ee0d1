/*
 * Plays the phone against the real receive_upload over a loopback TCP pair. run_exchange starts
 * the upload on one thread, reads its first line, and after a SEND has a second thread push the
 * file bytes and digest line while it waits for the upload to end. Only then does it read the
 * reply or close the server end, and it joins the sender last.
 */
#include "phone.h"

#include "intake/received_list.h"
#include "support/hex.h"
#include "wire/file_key.h"

namespace qn::test {

namespace {
// Long enough never to end a healthy test, short enough that a hung one fails.
constexpr int kTestTimeoutMs = 30000;
}  // namespace

// One thread can make both ends: the listen queue completes the connect before accept is called.
// Port 0 lets the system choose a free port. A failed step leaves an end invalid, which ok()
// reports.
Loopback::Loopback() {
  Net& net = *platform().net;
  net.net_startup();
  Socket listener = net.net_socket(SockKind::stream);
  if (!listener.valid()) return;
  if (net.net_bind(listener, "127.0.0.1", 0).ok() && net.net_listen(listener, 1).ok()) {
    const int port = net.net_local_port(listener);
    Socket c = net.net_socket(SockKind::stream);
    if (port > 0 && c.valid() && net.net_connect(c, "127.0.0.1", port).ok()) {
      server = net.net_accept(listener);
      client = c;
    } else if (c.valid()) {
      net.net_close(c);
    }
  }
  net.net_close(listener);
  if (server.valid()) net.net_set_timeouts(server, kTestTimeoutMs);
  if (client.valid()) net.net_set_timeouts(client, kTestTimeoutMs);
}

Loopback::~Loopback() {
  close_server();
  close_client();
}

// Resetting the socket makes a second close do nothing, so the destructor can follow an earlier
// close.
void Loopback::close_server() {
  if (server.valid()) platform().net->net_close(server);
  server = Socket{};
}

void Loopback::close_client() {
  if (client.valid()) platform().net->net_close(client);
  client = Socket{};
}

bool send_text(Socket s, std::string_view data) {
  while (!data.empty()) {
    const long n = platform().net->net_send(s, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line(Socket s) {
  std::string line;
  char c;
  // A stream that ends or times out in mid-line gives nothing, and the characters read so far are
  // dropped.
  while (platform().net->net_recv(s, &c, 1, false) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::string data_digest(const Digest& key, const FileOffer& offer, std::string_view file) {
  Hmac h(key.data(), key.size());
  // The request number is part of the digest, so a repeated offer under a new number needs a new
  // digest, over the whole file even when only its tail is sent.
  h.feed("data|" + offer.request + "|" + offer.size_text + "|" + offer.mtime_text + "|" +
         offer.name_hex + "|");
  h.feed(file.data(), file.size());
  const Digest d = h.finish();
  return to_hex(d.data(), d.size());
}

std::string to_name_hex(std::string_view name) { return hex_of(name); }

FileOffer make_offer(std::string_view name, std::int64_t size, std::int64_t mtime,
                     const std::string& request) {
  FileOffer o;
  o.request = request;
  o.size_text = std::to_string(size);
  o.mtime_text = std::to_string(mtime);
  o.name_hex = to_name_hex(name);
  // The key leaves out the request number, so the same file offered again keeps its key.
  o.file_key = FileKey{o.size_text, o.mtime_text, o.name_hex}.text();
  o.cleaned = std::string(name);  // names that cleaning leaves as they are
  o.size = size;
  o.mtime = mtime;
  return o;
}

namespace {

Digest fixed_key() {
  Digest key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

}  // namespace

TestSession::TestSession(const std::string& folder_in, Board& board, std::mutex& placement,
                         int split_month)
    : reader(std::make_unique<LineReader>(link.server)),
      key(fixed_key()),
      folder(folder_in),
      received(load_received_list(phone_name)),
      session{*reader, key, phone_name, received, {folder, split_month}, dirs, board, placement} {}

TestSession::~TestSession() = default;

UploadRun::UploadRun(IntakeContext& ctx, const FileOffer& offer)
    : thread_([this, &ctx, offer] {
        // ctx is held by reference and must outlive the run; offer is copied.
        outcome_ = receive_upload(ctx, offer);
        if (outcome_.refusal) platform().net->net_shutdown_send(ctx.sock());
      }) {}

// Destroying a thread that was not joined would end the process, so an early return from a test
// waits here.
UploadRun::~UploadRun() { finish(); }

UploadEnd UploadRun::finish() {
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return outcome_.end;
}

Exchange run_exchange(TestSession& ts, const FileOffer& offer, std::string_view file,
                      const PhonePlan& plan) {
  Exchange ex;
  UploadRun run(ts.session, offer);
  const std::optional<std::string> first = read_line(ts.link.client);
  ex.first = first.value_or("");
  if (ex.first.rfind("SEND ", 0) != 0) {
    ex.end = run.finish();
    ex.refusal = run.refusal();
    return ex;
  }
  // SEND 400 means the data starts at offset 400. cut_at is an offset in the whole file too and
  // must not be below it: a cut at 600 sends 200 bytes.
  const std::size_t from = std::stoull(ex.first.substr(5));
  std::string out;
  if (plan.cut_at) {
    out = std::string(file.substr(from, *plan.cut_at - from));
  } else {
    out = std::string(file.substr(from));
    out += plan.digest_line.value_or(data_digest(ts.session.key, offer, file));
    out += '\n';
    out += plan.trailer;
  }
  const Socket phone = ts.link.client;
  const bool cut = plan.cut_at.has_value();
  std::thread sender([phone, out, cut] {
    send_text(phone, out);
    if (cut) platform().net->net_shutdown_send(phone);
  });
  ex.end = run.finish();
  if (ex.end == UploadEnd::replied) {
    ex.reply = read_line(ts.link.client);
  } else {
    // Closing before the join makes a sender still blocked on unread data fail and return, instead
    // of waiting for its timeout.
    ts.link.close_server();
  }
  sender.join();
  return ex;
}

}  // namespace qn::test
