// The phone's side of the session protocol: the checks every reply of the PC must pass
// before anything is believed. The texts are formatted by wire/protocol.h, as the PC's are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "wire/digest.h"
#include "wire/protocol.h"
#include "wire/replies.h"

namespace qn {

// The phone's proof, sent in AUTH: the client text under the phone's key.
std::string client_proof(std::string_view key, const HandshakeValues& v);
// The session key, which keys every later signature: the session text under the phone's key.
Digest derive_session_key(std::string_view key, const HandshakeValues& v);

// The server nonce of a "NONCE %s" line: 1 to 64 lowercase hex digits; nothing otherwise.
std::optional<std::string> parse_nonce(std::string_view line);

enum class OkCheck {
  proven,      // OK with the server's proof of knowing the key
  refused,     // a NO line: the PC refused this phone
  forged,      // OK with any other proof: whoever answers does not know the key
  unexpected,  // anything else
};
OkCheck check_ok(std::string_view line, std::string_view key, const HandshakeValues& v);

// What one offered file's fields look like on the wire.
struct OfferFields {
  std::string req;  // request number
  std::string size;
  std::string mtime;
  std::string name_hex;
};

// The FILE or HAS line ("FILE"/"HAS", its fields and the request signature), with its LF.
// session is the digest keyed with the session key.
std::string command_line(std::string_view verb, KeyedDigest& session, const OfferFields& f);
// What the data digest covers before the file's bytes.
std::string data_prefix(const OfferFields& f);

enum class ReplyKind {
  have,           // a correctly signed HAVE: the PC holds the file
  missing,        // MISSING (HAS only)
  send,           // SEND with the resume offset (FILE only)
  saved,          // a correctly signed SAVED
  err,            // an ERR line: the PC cannot take this file; text holds it as written
  bad_signature,  // HAVE or SAVED whose signature is not the PC's
  unexpected,     // anything else: the conversation cannot go on
};

struct Reply {
  ReplyKind kind = ReplyKind::unexpected;
  std::int64_t offset = 0;          // send: the resume offset
  std::string text;                 // err: the whole line, as shown_text gives it
  std::optional<ErrReason> reason;  // err: the reason named, when the line is one of them
};

// The PC's text reaches a terminal or a pipe through shown_text (base/text.h): the PC,
// which sends NO and ERR without proving anything, cannot move the cursor, recolour,
// retitle or wipe the screen.

// What a NO or ERR line says, without its protocol word: reason_text(Refusal::wrong_key) of
// reply_line(Refusal::wrong_key), its LF aside. Any other line whole.
std::string_view pc_reason(std::string_view line);

// The reply to HAS: HAVE, MISSING or ERR.
Reply check_has_reply(std::string_view line, KeyedDigest& session, std::string_view req);
// The first reply to FILE: HAVE, "SEND n" with 0 <= n <= size, or ERR.
Reply check_file_reply(std::string_view line, KeyedDigest& session, std::string_view req,
                       std::int64_t size);
// The reply after the digest line: SAVED or ERR.
Reply check_saved_reply(std::string_view line, KeyedDigest& session, std::string_view req);

}  // namespace qn
