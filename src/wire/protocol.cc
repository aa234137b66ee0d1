/*
 * Builds the texts that are signed and the lines that carry the signatures. SignedText overwrites
 * one string of its own at each call, while the append functions borrow the end of the caller's
 * output: they write the signed text there, let the session's KeyedDigest sign it, cut the output
 * back and write the finished line in its place. Field order and separators are part of what is
 * signed, so changing them on one side alone breaks the match.
 */
#include "wire/protocol.h"

namespace qn {
namespace {

// The words that lead the signed replies' texts.
constexpr std::string_view kHaveWord = "have";
// Differs from kHaveWord so that the two replies to the same req carry different signatures.
constexpr std::string_view kSavedWord = "saved";

// "<head><signature of word|req>" and LF; the signed text is put together where the line
// will go, then replaced by the line, so nothing is allocated once out has grown.
void append_signed_reply(std::string& out, std::string_view head, KeyedDigest& session,
                         std::string_view word, std::string_view req) {
  // Marks the end of what out already holds. With 10 bytes there and req "r1", "have|r1" fills
  // bytes 10 to 16, is signed and cut off again, and the 70-byte HAVE line then starts at byte 10.
  const std::size_t at = out.size();
  out.append(word).append("|").append(req);
  char sig[65];
  // The view points into out, so the digest must be taken before out is resized or appended to.
  session.hex(std::string_view(out).substr(at), sig);
  out.resize(at);
  out.append(head).append(sig, 64).push_back('\n');
}

}  // namespace

// The leading word keeps the two proofs and the session key apart although they share the same
// three values. The values must not view text_, which assign overwrites first.
std::string_view SignedText::handshake(std::string_view word, const HandshakeValues& v) {
  text_.assign(word).append("|").append(v.id).append("|").append(v.server_nonce);
  text_.append("|").append(v.client_nonce);
  return text_;
}

std::string_view SignedText::client_proof(const HandshakeValues& v) {
  return handshake("client", v);
}
std::string_view SignedText::server_proof(const HandshakeValues& v) {
  return handshake("server", v);
}
std::string_view SignedText::session_key(const HandshakeValues& v) {
  return handshake("session", v);
}

std::string_view SignedText::request(std::string_view req, std::string_view size,
                                     std::string_view mtime, std::string_view name_hex) {
  text_.assign("file|").append(req).append("|").append(size).append("|").append(mtime);
  text_.append("|").append(name_hex);
  return text_;
}

std::string_view SignedText::have(std::string_view req) {
  return text_.assign(kHaveWord).append("|").append(req);
}

std::string_view SignedText::saved(std::string_view req) {
  return text_.assign(kSavedWord).append("|").append(req);
}

std::string_view SignedText::data_prefix(std::string_view req, std::string_view size,
                                         std::string_view mtime, std::string_view name_hex) {
  // The closing "|" parts name_hex from the file's first bytes, which follow it directly in the
  // digest.
  text_.assign("data|").append(req).append("|").append(size).append("|").append(mtime);
  text_.append("|").append(name_hex).append("|");
  return text_;
}

std::string partial_name(std::string_view file_key) {
  // Half of the 64 hex digits, always the same for the same file key.
  return hmac_hex(kPartialNameKey, kPartialNameKeyLen, file_key).substr(0, kPartialNameLen);
}

std::string hello_line(std::string_view id, std::string_view client_nonce) {
  return std::string("HELLO ").append(id).append(" ").append(client_nonce).append("\n");
}
std::string nonce_line(std::string_view server_nonce) {
  return std::string("NONCE ").append(server_nonce).append("\n");
}
std::string auth_line(std::string_view proof) {
  return std::string("AUTH ").append(proof).append("\n");
}
std::string ok_line(std::string_view proof) {
  return std::string("OK ").append(proof).append("\n");
}
std::string send_line(std::int64_t offset) { return "SEND " + std::to_string(offset) + "\n"; }

void append_command_line(std::string& out, std::string_view verb, KeyedDigest& session,
                         std::string_view req, std::string_view size, std::string_view mtime,
                         std::string_view name_hex) {
  // The signed text is put together where the line will go, then replaced by the line.
  const std::size_t at = out.size();
  // Must stay byte for byte what SignedText::request builds from the same fields. The verb is not
  // part of it.
  out.append("file|").append(req).append("|").append(size).append("|").append(mtime);
  out.append("|").append(name_hex);
  char sig[65];
  session.hex(std::string_view(out).substr(at), sig);
  out.resize(at);
  // The fields are read again here, after out was cut and while it may reallocate, so none of them
  // may view out.
  out.append(verb).append(" ").append(req).append(" ").append(size).append(" ").append(mtime);
  out.append(" ").append(name_hex).append(" ").append(sig, 64).append("\n");
}

void append_have_line(std::string& out, KeyedDigest& session, std::string_view req) {
  append_signed_reply(out, "HAVE ", session, kHaveWord, req);
}

void append_saved_line(std::string& out, KeyedDigest& session, std::string_view req) {
  append_signed_reply(out, "SAVED ", session, kSavedWord, req);
}

}  // namespace qn
