// A whole session on any bytes from the peer: the HELLO and AUTH scans, the FILE and HAS
// scans, name decoding, uploads and placement. The harness plays the phone's half where the
// input asks it to (a right proof, signed commands, the right data digest), so the fuzzer
// gets past the handshake; everything else is the input's own bytes.
//
// Input: one byte of flags, up to 8 bytes of receive sizes, then the peer's stream. In the
// stream, with the flags set: a line starting "AUTH" becomes the right proof; a line
// "FILE|HAS <req> <size> <mtime> <name_hex>" gets its signature; a line "DIGEST" becomes
// the data digest of what the partial file holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "intake/upload.h"
#include "session/handshake.h"
#include "wire/digest.h"
#include "wire/protocol.h"

namespace qn::fuzz {
namespace {

constexpr std::string_view kId = "abc";
constexpr std::string_view kKey = "k1-secret";
constexpr const char* kPhoneDir = "/photos/P1";

bool all_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every line a phone can be sent, and nothing else.
bool known_reply(std::string_view l) {
  static constexpr std::string_view fixed[] = {
      "NO this phone is not in quill_nest.cfg on the PC",
      "NO wrong key for this phone in quill_nest.cfg",
      "MISSING",
      "ERR bad file name",
      "ERR no folder set in quill_nest.cfg",
      "ERR this file is already being received",
      "ERR the PC cannot write to the folder",
      "ERR not enough space on the PC disk",
      "ERR file check failed, tap again",
      "ERR the PC could not save the file",
  };
  for (std::string_view f : fixed) {
    if (l == f) return true;
  }
  if (starts(l, "NONCE ")) return all_hex(l.substr(6), 32);
  if (starts(l, "OK ")) return all_hex(l.substr(3), 64);
  if (starts(l, "HAVE ")) return all_hex(l.substr(5), 64);
  if (starts(l, "SAVED ")) return all_hex(l.substr(6), 64);
  if (starts(l, "SEND ")) return all_digits(l.substr(5));
  return false;
}

// Below the phone's folder, one or two levels (a month folder, .partial), no "." or "..".
bool inside_phone_folder(const std::string& path) {
  if (path == "/photos" || path == kPhoneDir) return true;
  if (!starts(path, std::string(kPhoneDir) + "/")) return false;
  std::string_view rest = std::string_view(path).substr(std::string_view(kPhoneDir).size() + 1);
  int levels = 0;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (++levels > 2) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A raw control or a character that turns text around, as UTF-8 in a log line.
bool lies_in_log(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20) return true;
    if (c == 0xC2 && i + 1 < line.size()) {
      const auto d = static_cast<unsigned char>(line[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
    if (c == 0xE2 && i + 2 < line.size()) {
      const auto d = static_cast<unsigned char>(line[i + 1]);
      const auto e = static_cast<unsigned char>(line[i + 2]);
      if (d == 0x80 && ((e >= 0xA8 && e <= 0xAE))) return true;
      if (d == 0x81 && e >= 0xA6 && e <= 0xA9) return true;
    }
  }
  return false;
}

class Phone {
 public:
  Phone(World& w, std::uint8_t flags, std::string stream)
      : w_(w), flags_(flags), stream_(std::move(stream)) {}

  bool next(std::string& out) {
    if (pos_ >= stream_.size()) return false;
    std::size_t lf = stream_.find('\n', pos_);
    std::size_t end = lf == std::string::npos ? stream_.size() : lf + 1;
    std::string line = stream_.substr(pos_, end - pos_);
    pos_ = end;
    out = rewrite(line);
    return true;
  }

 private:
  bool right_proof() const { return flags_ & 1; }
  bool signs() const { return flags_ & 2; }

  std::string rewrite(const std::string& line) {
    char a[64], b[33];
    if (std::sscanf(line.c_str(), "HELLO %63[0-9a-z] %32[0-9a-f]", a, b) == 2) {
      id_ = a;
      client_nonce_ = b;
    }
    if (right_proof() && starts(line, "AUTH") && id_ == kId) {
      const std::size_t at = w_.net.sent.find("NONCE ");
      if (at != std::string::npos && w_.net.sent.size() >= at + 38) {
        const std::string values = id_ + '|' + w_.net.sent.substr(at + 6, 32) + '|' + client_nonce_;
        qn::Hmac mac(kKey.data(), kKey.size());
        mac.feed("session|" + values);
        session_key_ = mac.finish();
        keyed_ = true;
        return "AUTH " + qn::hmac_hex(kKey.data(), kKey.size(), "client|" + values) + "\n";
      }
    }
    if (!signs() || !keyed_) return line;
    const bool file = starts(line, "FILE ");
    if (file || starts(line, "HAS ")) {
      static char r[21], s[19], m[19], h[1537];
      if (std::sscanf(line.c_str() + (file ? 4 : 3), " %20[0-9] %18[0-9] %18[0-9] %1536[0-9a-f]", r,
                      s, m, h) == 4) {
        offer_ = std::string(r) + '|' + s + '|' + m + '|' + h;
        file_key_ = std::string(s) + ' ' + m + ' ' + h;
        const std::string sig =
            qn::hmac_hex(session_key_.data(), session_key_.size(), "file|" + offer_);
        return std::string(file ? "FILE " : "HAS ") + r + ' ' + s + ' ' + m + ' ' + h + ' ' + sig +
               "\n";
      }
    }
    if ((line == "DIGEST\n" || line == "DIGEST") && !offer_.empty()) {
      const std::string partial =
          std::string(kPhoneDir) + "/.partial/" + qn::partial_name(file_key_);
      qn::Hmac mac(session_key_.data(), session_key_.size());
      mac.feed("data|" + offer_ + '|' + w_.fs.files[partial]);
      const qn::Digest d = mac.finish();
      return qn::to_hex(d.data(), d.size()) + "\n";
    }
    return line;
  }

  World& w_;
  std::uint8_t flags_;
  std::string stream_;
  std::size_t pos_ = 0;
  std::string id_, client_nonce_;
  qn::Digest session_key_{};
  bool keyed_ = false;
  std::string offer_, file_key_;
};

void run_one_session(World& w, std::uint8_t flags, const std::string& stream) {
  Phone phone(w, flags, stream);
  w.net.refill = [&](std::string& next) { return phone.next(next); };
  const auto gate = std::make_shared<qn::Admission>();
  gate->counter().fetch_add(1);
  qn::session_main({ScriptNet::kConn, gate, nullptr, std::make_shared<qn::Board>(),
                    std::make_shared<std::mutex>()});

  // QN_FUZZ_SHOW=1 prints what the server sent, to see how far a seed gets.
  static const bool show = std::getenv("QN_FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "--- sent:\n%s--- log:\n%s", w.net.sent.c_str(),
                 w.fs.files[kLogPath].c_str());
  check(gate->counter().load() == 0, "the session counter is lowered");
  check(w.net.send_shut && w.net.closed, "the socket is shut down and closed");
  check(w.fs.open_count() == 0, "every file handle is closed");
  const std::string& sent = w.net.sent;
  if (!stream.empty() && stream[0] == 'G') {
    check(sent.rfind("HTTP/1.0 404 Not Found\r\n", 0) == 0, "a browser gets the 404", sent);
  } else {
    check(sent.empty() || sent.back() == '\n', "every reply is whole", sent);
    bool first = true;
    for (std::size_t start = 0; start < sent.size();) {
      const std::size_t lf = sent.find('\n', start);
      const std::string line = sent.substr(start, lf - start);
      check(known_reply(line), "only replies a phone knows", line);
      if (first) check(starts(line, "NONCE "), "the first reply is the nonce", line);
      first = false;
      start = lf + 1;
    }
  }
  for (const std::string& p : w.fs.written_paths) {
    check(inside_phone_folder(p) || p == "/qn/state/P1.txt", "nothing outside the phone's folder",
          p);
  }
  for (const std::string& line : w.log_lines()) {
    check(!lies_in_log(line), "no control or turning character reaches the log", line);
  }
}

}  // namespace
}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  FuzzedDataProvider in(data, size);
  World& w = world();
  w.clear();
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  w.net.chunk_sizes = chunk_sizes_from(in.ConsumeRandomLengthString(8), 300);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  std::string cfg = "folder = /photos\n";
  if (flags & 4) cfg += "split_month = yes\n";
  cfg += "[phone P1]\nid = abc\nkey = k1-secret\n";
  w.fs.files[kConfigPath] = cfg;

  // A line "RECONNECT" ends one session and starts the next on the same files, so resumed
  // uploads and received lists loaded from an earlier session are reached too.
  constexpr std::string_view kReconnect = "\nRECONNECT\n";
  for (std::size_t from = 0; from <= stream.size();) {
    std::size_t cut = stream.find(kReconnect, from);
    if (cut == std::string::npos) cut = stream.size();
    w.net.clear();
    run_one_session(w, flags, stream.substr(from, cut - from));
    from = cut + kReconnect.size();
  }
  return 0;
}
