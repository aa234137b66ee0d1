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
  r.reason = err_reason_of(line);
  r.text = shown_text(line);
  return r;
}

}  // namespace

std::string_view pc_reason(std::string_view line) {
  if (is_no_line(line)) return line.substr(kNoWord.size());
  if (is_err_line(line)) return line.substr(kErrWord.size());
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

OkCheck check_ok(std::string_view line, std::string_view key, const HandshakeValues& v) {
  if (is_no_line(line)) return OkCheck::refused;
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

Reply check_has_reply(std::string_view line, KeyedDigest& session, std::string_view req) {
  SignedText t;
  if (starts_with(line, "HAVE "))
    return signed_reply(ReplyKind::have, line.substr(5), session, t.have(req));
  if (line == "MISSING") return Reply{ReplyKind::missing, 0, {}, {}};
  if (is_err_line(line)) return err_reply(line);
  return Reply{};
}

Reply check_file_reply(std::string_view line, KeyedDigest& session, std::string_view req,
                       std::int64_t size) {
  SignedText t;
  if (starts_with(line, "HAVE "))
    return signed_reply(ReplyKind::have, line.substr(5), session, t.have(req));
  if (is_err_line(line)) return err_reply(line);
  if (!starts_with(line, "SEND ")) return Reply{};
  std::string_view digits = line.substr(5);
  if (digits.empty() || digits.size() > 18) return Reply{};
  std::int64_t offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Reply{};
    offset = offset * 10 + (c - '0');
  }
  // An offset past the end would have us send a negative number of bytes.
  if (offset > size) return Reply{};
  return Reply{ReplyKind::send, offset, {}, {}};
}

Reply check_saved_reply(std::string_view line, KeyedDigest& session, std::string_view req) {
  SignedText t;
  if (starts_with(line, "SAVED "))
    return signed_reply(ReplyKind::saved, line.substr(6), session, t.saved(req));
  if (is_err_line(line)) return err_reply(line);
  return Reply{};
}

}  // namespace qn
