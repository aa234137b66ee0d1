/*
 * Builds the lines and proofs the sender puts on the wire and judges each line that comes back.
 * The handshake functions work with the phone's key; derive_session_key gives the key for the
 * KeyedDigest that command_line and the reply checks then use. The reply checks sort a line by its
 * first word, compare a signature where one is due, and fall back to ReplyKind::unexpected for
 * what does not fit.
 */
#include "sender/replies.h"

namespace qn {
namespace {

// A line shorter than the prefix yields a shorter substr and simply compares unequal.
bool starts_with(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// True when sig (the rest of a HAVE or SAVED line) is the PC's signature of text.
bool signed_by_pc(std::string_view sig, KeyedDigest& key, std::string_view text) {
  // Only the first 64 characters, the hex digits, take part in the comparison.
  char want[65];
  key.hex(text, want);
  return hex64_equal(sig, std::string_view(want, 64));
}

// A wrong signature is kept apart from unexpected, so the caller can tell a forged answer from a
// garbled one.
Reply signed_reply(ReplyKind kind, std::string_view sig, KeyedDigest& key, std::string_view text) {
  Reply r;
  r.kind = signed_by_pc(sig, key, text) ? kind : ReplyKind::bad_signature;
  return r;
}

Reply err_reply(std::string_view line) {
  Reply r;
  r.kind = ReplyKind::err;
  r.text = shown_text(line);
  return r;
}

// The length of the well-formed UTF-8 sequence of one code point from U+0080 on at the
// start of s (no overlong form, no surrogate, nothing past U+10FFFF); 0 when there is none.
std::size_t sequence_length(std::string_view s) {
  // s must not be empty, as the first byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second byte shuts out what the lead byte alone cannot: E0 below A0 and F0 below
    // 90 would be overlong, ED above 9F a surrogate (ED A0 80 is U+D800), and F4 above 8F past
    // U+10FFFF. C0, C1 and F5 to FF match no branch and leave n at 0.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // The length is tested before byte(1) is read, so a sequence cut off at the end of s gives 0.
  if (n == 0 || s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t n = c >= 0x80 ? sequence_length(text) : 0;
    // C2 80 to C2 9F are the C1 controls: one '?' each, as for any other control.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (n > 0 && !c1) out.append(text.substr(0, n));
    else out += c >= 0x20 && c < 0x7F ? text[0] : '?';
    text.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

// The result is a view into line and must not outlive it. At most one word is removed.
std::string_view pc_reason(std::string_view line) {
  for (std::string_view word : {std::string_view("NO "), std::string_view("ERR ")})
    if (starts_with(line, word)) return line.substr(word.size());
  return line;
}

std::string client_proof(std::string_view key, const HandshakeValues& v) {
  SignedText t;
  return hmac_hex(key.data(), key.size(), t.client_proof(v));
}

// Returns the raw digest, not hex, as it serves as a key.
Digest derive_session_key(std::string_view key, const HandshakeValues& v) {
  SignedText t;
  Hmac mac(key.data(), key.size());
  mac.feed(t.session_key(v));
  return mac.finish();
}

std::optional<std::string> parse_nonce(std::string_view line) {
  if (!starts_with(line, "NONCE ")) return std::nullopt;
  std::string_view nonce = line.substr(6);
  if (nonce.empty() || nonce.size() > 64) return std::nullopt;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(nonce);
}

// A NO line is believed without proof; only OK has to carry the server's proof under the phone's
// key.
OkCheck check_ok(std::string_view line, std::string_view key, const HandshakeValues& v) {
  if (starts_with(line, "NO ")) return OkCheck::refused;
  if (!starts_with(line, "OK ")) return OkCheck::unexpected;
  SignedText t;
  const std::string want = hmac_hex(key.data(), key.size(), t.server_proof(v));
  return hex64_equal(line.substr(3), want) ? OkCheck::proven : OkCheck::forged;
}

std::string command_line(std::string_view verb, KeyedDigest& session, const OfferFields& f) {
  std::string line;
  // A size estimate to avoid regrowing the string; a wrong figure would cost time, not
  // correctness.
  line.reserve(verb.size() + f.req.size() + f.size.size() + f.mtime.size() + f.name_hex.size() +
               70);
  append_command_line(line, verb, session, f.req, f.size, f.mtime, f.name_hex);
  return line;
}

std::string data_prefix(const OfferFields& f) {
  SignedText t;
  return std::string(t.data_prefix(f.req, f.size, f.mtime, f.name_hex));
}

// MISSING must be the whole line and carries no signature. A SEND here is unexpected, since HAS
// only asks.
Reply check_has_reply(std::string_view line, KeyedDigest& session, std::string_view req) {
  SignedText t;
  if (starts_with(line, "HAVE "))
    return signed_reply(ReplyKind::have, line.substr(5), session, t.have(req));
  if (line == "MISSING") return Reply{ReplyKind::missing, 0, {}};
  if (starts_with(line, "ERR ")) return err_reply(line);
  return Reply{};
}

Reply check_file_reply(std::string_view line, KeyedDigest& session, std::string_view req,
                       std::int64_t size) {
  SignedText t;
  if (starts_with(line, "HAVE "))
    return signed_reply(ReplyKind::have, line.substr(5), session, t.have(req));
  if (starts_with(line, "ERR ")) return err_reply(line);
  if (!starts_with(line, "SEND ")) return Reply{};
  std::string_view digits = line.substr(5);
  // Eighteen digits reach at most 999999999999999999, which fits in int64, so the sum below cannot
  // overflow.
  if (digits.empty() || digits.size() > 18) return Reply{};
  std::int64_t offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Reply{};
    offset = offset * 10 + (c - '0');
  }
  // An offset past the end would have us send a negative number of bytes.
  if (offset > size) return Reply{};
  // An offset equal to size is allowed and leaves no bytes to send.
  return Reply{ReplyKind::send, offset, {}};
}

Reply check_saved_reply(std::string_view line, KeyedDigest& session, std::string_view req) {
  SignedText t;
  if (starts_with(line, "SAVED "))
    return signed_reply(ReplyKind::saved, line.substr(6), session, t.saved(req));
  if (starts_with(line, "ERR ")) return err_reply(line);
  return Reply{};
}

}  // namespace qn
