// Every reply of the PC is checked before it is believed: signatures, proofs, offsets.
#include <gtest/gtest.h>

#include <string>

#include "sender/replies.h"

namespace qn {
namespace {

Digest key_of(char fill) {
  Digest d;
  d.fill(static_cast<std::uint8_t>(fill));
  return d;
}

std::string sign(const Digest& key, const std::string& text) {
  return hmac_hex(key.data(), key.size(), text);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(SenderProtocol, SignedRepliesAreBelievedOnlyWithThePcsSignature) {
  const Digest key = key_of('s');
  const Digest other = key_of('t');
  const std::string have = sign(key, "have|7");
  const std::string saved = sign(key, "saved|7");
  struct Case {
    const char* what;
    std::string line;
    ReplyKind has, file, after_upload;
  } cases[] = {
      // clang-format off
      {"good HAVE", "HAVE " + have, ReplyKind::have, ReplyKind::have, ReplyKind::unexpected},
      {"HAVE for another request", "HAVE " + sign(key, "have|8"), ReplyKind::bad_signature,
       ReplyKind::bad_signature, ReplyKind::unexpected},
      {"HAVE under another key", "HAVE " + sign(other, "have|7"), ReplyKind::bad_signature,
       ReplyKind::bad_signature, ReplyKind::unexpected},
      {"HAVE with a SAVED signature", "HAVE " + saved, ReplyKind::bad_signature, ReplyKind::bad_signature,
       ReplyKind::unexpected},
      {"HAVE in upper case", "HAVE " + upper(have), ReplyKind::bad_signature, ReplyKind::bad_signature,
       ReplyKind::unexpected},
      {"HAVE cut short", "HAVE " + have.substr(0, 63), ReplyKind::bad_signature, ReplyKind::bad_signature,
       ReplyKind::unexpected},
      {"HAVE with more after it", "HAVE " + have + " x", ReplyKind::bad_signature, ReplyKind::bad_signature,
       ReplyKind::unexpected},
      {"good SAVED", "SAVED " + saved, ReplyKind::unexpected, ReplyKind::unexpected, ReplyKind::saved},
      {"SAVED with a HAVE signature", "SAVED " + have, ReplyKind::unexpected, ReplyKind::unexpected,
       ReplyKind::bad_signature},
      {"SAVED under another key", "SAVED " + sign(other, "saved|7"), ReplyKind::unexpected,
       ReplyKind::unexpected, ReplyKind::bad_signature},
      {"MISSING", "MISSING", ReplyKind::missing, ReplyKind::unexpected, ReplyKind::unexpected},
      {"ERR", "ERR bad file name", ReplyKind::err, ReplyKind::err, ReplyKind::err},
      {"empty line", "", ReplyKind::unexpected, ReplyKind::unexpected, ReplyKind::unexpected},
      {"lower case", "have " + have, ReplyKind::unexpected, ReplyKind::unexpected, ReplyKind::unexpected},
  };
  // clang-format on
  KeyedDigest session(key.data(), key.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_has_reply(c.line, session, "7").kind, c.has);
    EXPECT_EQ(check_file_reply(c.line, session, "7", 900).kind, c.file);
    EXPECT_EQ(check_saved_reply(c.line, session, "7").kind, c.after_upload);
  }
  Reply err = check_saved_reply("ERR file check failed, tap again", session, "7");
  EXPECT_EQ(err.text, "ERR file check failed, tap again") << "shown as the PC wrote it";
}

TEST(SenderProtocol, SendOffsetsMustLieWithinTheFile) {
  const Digest key = key_of('s');
  struct Case {
    const char* line;
    ReplyKind kind;
    std::int64_t offset;
  } cases[] = {
      // clang-format off
      {"SEND 0", ReplyKind::send, 0},           {"SEND 500", ReplyKind::send, 500},
      {"SEND 900", ReplyKind::send, 900},       {"SEND 901", ReplyKind::unexpected, 0},
      {"SEND -1", ReplyKind::unexpected, 0},    {"SEND ", ReplyKind::unexpected, 0},
      {"SEND 5x", ReplyKind::unexpected, 0},    {"SEND 1234567890123456789", ReplyKind::unexpected, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KeyedDigest session(key.data(), key.size());
    Reply r = check_file_reply(c.line, session, "1", 900);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == ReplyKind::send) {
      EXPECT_EQ(r.offset, c.offset);
    }
  }
}

TEST(SenderProtocol, TheServersProofIsCheckedAgainstTheKey) {
  const std::string key = "demo-key-not-secret";
  const std::string server_nonce = "0123456789abcdef0123456789abcdef";
  const std::string client_nonce = "fedcba9876543210fedcba9876543210";
  const HandshakeValues v{"demophone", server_nonce, client_nonce};
  const std::string proof =
      hmac_hex(key.data(), key.size(), "server|demophone|" + server_nonce + "|" + client_nonce);
  const std::string client =
      hmac_hex(key.data(), key.size(), "client|demophone|" + server_nonce + "|" + client_nonce);
  const std::string other_key = "another-key";
  struct Case {
    const char* what;
    std::string line;
    OkCheck want;
  } cases[] = {
      // clang-format off
      {"the right proof", "OK " + proof, OkCheck::proven},
      {"our own proof echoed back", "OK " + client, OkCheck::forged},
      {"a proof under another key", "OK " + hmac_hex(other_key.data(), other_key.size(),
                                                    "server|demophone|" + server_nonce + "|" + client_nonce),
       OkCheck::forged},
      {"upper case", "OK " + upper(proof), OkCheck::forged},
      {"no proof", "OK ", OkCheck::forged},
      {"refused", "NO wrong key for this phone in quill_nest.cfg", OkCheck::refused},
      {"something else", "NONCE 00", OkCheck::unexpected},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_ok(c.line, key, v), c.want);
  }
  EXPECT_EQ(client_proof(key, v), client);
}

TEST(SenderProtocol, CommandLinesCarryTheRequestSignature) {
  const Digest key = key_of('s');
  OfferFields f{"12", "900", "1714397045", "494d472e6a7067"};
  KeyedDigest session(key.data(), key.size());
  EXPECT_EQ(command_line("HAS", session, f),
            "HAS 12 900 1714397045 494d472e6a7067 " +
                sign(key, "file|12|900|1714397045|494d472e6a7067") + "\n");
  EXPECT_EQ(data_prefix(f), "data|12|900|1714397045|494d472e6a7067|");
  EXPECT_EQ(parse_nonce("NONCE 0123abcd"), "0123abcd");
  for (const char* bad : {"NONCE ", "NONCE 0123ABCD", "NONCE 12 34", "OK 1234"})
    EXPECT_FALSE(parse_nonce(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qn
