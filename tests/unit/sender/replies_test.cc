// Every reply of the PC is checked before it is believed: signatures, proofs, offsets.
#include <gtest/gtest.h>

#include <string>

#include "sender/replies.h"

namespace qn {
namespace {

// Fills the whole digest with one character, so key_of('s') is the b"s" * 32 of the sums below.
Digest key_of(char fill) {
  Digest d;
  d.fill(static_cast<std::uint8_t>(fill));
  return d;
}

// The signatures below are literal HMAC-SHA256 values, worked out apart from our code:
//   hmac.new(b"s" * 32, b"have|7", hashlib.sha256).hexdigest()  (and so on)
// so a fault the PC's and this side's digests would share does not cancel out.
constexpr char kHave7[] = "05f2018bfe9d385d82adcd3dad6e10eeb5bfd84190244c31dc1e14449083e632";
// Right key and right word but another request number. It is offered while request 7 is open, to
// show that a signature is good for one request only.
constexpr char kHave8[] = "b8f23e5cd534d7842ce24ae4b0606ffd7af03d6aca064119dc9360c709b19403";
// Same key and same number as kHave7, but the signed word differs, so neither can stand in for the
// other.
constexpr char kSaved7[] = "6af219e32238344221ce776f940ce4f3ed028e95144b01d3bc2b04eac3ee82cb";
// Under b"t" * 32, another session's key.
constexpr char kOtherHave7[] = "0f0bd4c55610e71e53f60f6d178778b4fc9cf6c4af6d6253c01fb38e2e246187";
constexpr char kOtherSaved7[] = "809b4ce53bf2738cde047c619e3ecc73cf7761a7a6d8500fc815983021d3701c";

// Only a to f change; digits stay. The result is the same number in other letters, which the
// checks must still refuse, as they accept lower-case hex alone.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(SenderProtocol, SignedRepliesAreBelievedOnlyWithThePcsSignature) {
  const Digest key = key_of('s');
  const std::string have = kHave7;
  const std::string saved = kSaved7;
  struct Case {
    const char* what;
    std::string line;
    ReplyKind has, file, after_upload;
  } cases[] = {
      // clang-format off
      {"good HAVE", "HAVE " + have, ReplyKind::have, ReplyKind::have, ReplyKind::unexpected},
      {"HAVE for another request", "HAVE " + std::string(kHave8), ReplyKind::bad_signature,
       ReplyKind::bad_signature, ReplyKind::unexpected},
      {"HAVE under another key", "HAVE " + std::string(kOtherHave7), ReplyKind::bad_signature,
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
      {"SAVED under another key", "SAVED " + std::string(kOtherSaved7), ReplyKind::unexpected,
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
  EXPECT_EQ(err.reason, ErrReason::check_failed);
  // A reason this side does not know is still an ERR, shown whole.
  Reply later = check_file_reply("ERR some reason added later", session, "7", 900);
  EXPECT_EQ(later.kind, ReplyKind::err);
  EXPECT_FALSE(later.reason.has_value());
  EXPECT_EQ(
      check_has_reply(reply_line(ErrReason::bad_file_name).substr(0, 17), session, "7").reason,
      ErrReason::bad_file_name);
}

// Both ends are allowed: 0 sends the file from its start, and 900 of 900 leaves no bytes to send.
// 901 is refused. SEND carries no signature, so this range check is what keeps a wrong offset from
// being used.
TEST(SenderProtocol, SendOffsetsMustLieWithinTheFile) {
  const Digest key = key_of('s');
  struct Case {
    const char* line;
    ReplyKind kind;
    // Compared only where the reply is accepted; the 0 in the refused rows is a filler.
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
  // Both nonces go into the proofs and the session key, so a value worked out for one handshake
  // does not fit another.
  const HandshakeValues v{"demophone", server_nonce, client_nonce};
  // The first row of tests/unit/wire/protocol_test.cc, worked out apart from our code; the
  // proof under "another-key" likewise.
  const std::string proof = "85e41d31b49e33b8ae6f0b9e3794e47f95efc22fabbbfe2446e9e0c7e8a9671e";
  // The proof this side sends. Echoed back it must count as forged: the two directions have
  // different proofs, so a peer without the key gains nothing by returning ours.
  const std::string client = "a1a4556dbe62a16ef1d8e1490e6f632ba1d3b0831a1a1877a87c233c85a63161";
  const std::string other_proof =
      "874b4f7850705aa29ccac3a55d2c5d6b793324ea9386db35de0d2b7a6920886d";
  struct Case {
    const char* what;
    std::string line;
    // After "OK" anything but the exact lower-case proof is forged, even an empty one. "NO" is
    // refused, and a line with neither word is unexpected.
    OkCheck want;
  } cases[] = {
      // clang-format off
      {"the right proof", "OK " + proof, OkCheck::proven},
      {"our own proof echoed back", "OK " + client, OkCheck::forged},
      {"a proof under another key", "OK " + other_proof, OkCheck::forged},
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
  // Ties the echo row above to the real thing: the literal used there is what client_proof gives
  // for the same key and values.
  EXPECT_EQ(client_proof(key, v), client);
  // A third value from the same key and nonces, different from both proofs. The proofs cross the
  // wire, so the session key must not equal either of them.
  const Digest session = derive_session_key(key, v);
  EXPECT_EQ(to_hex(session.data(), session.size()),
            "00f18475d4dc912d3067067d1e05fe2002d6f4c578730af8b0f7426731efe98b");
}

TEST(SenderProtocol, CommandLinesCarryTheRequestSignature) {
  const Digest key = key_of('s');
  // The fields are text and go out unchanged, in this order, both in the command and in the prefix
  // below.
  OfferFields f{"12", "900", "1714397045", "494d472e6a7067"};
  KeyedDigest session(key.data(), key.size());
  // The word, the four fields and the signature are parted by single blanks, and the newline
  // belongs to the result.
  EXPECT_EQ(command_line("HAS", session, f),
            "HAS 12 900 1714397045 494d472e6a7067 "
            "15a099446969b96b36676e06946fe6af02f2b3e1e7766937f5d5b82a40e653e0\n");
  // The same fields, but joined with "|" and ending in one, so whatever follows the prefix stays
  // apart from the last field.
  EXPECT_EQ(data_prefix(f), "data|12|900|1714397045|494d472e6a7067|");
  // Eight digits are enough here, so parse_nonce does not insist on the 32 used above.
  EXPECT_EQ(parse_nonce("NONCE 0123abcd"), "0123abcd");
  // Nothing after the word, upper-case hex, a blank among the digits, and another word.
  for (const char* bad : {"NONCE ", "NONCE 0123ABCD", "NONCE 12 34", "OK 1234"})
    EXPECT_FALSE(parse_nonce(bad).has_value()) << bad;
}

// NO and ERR lines come from a PC that has proven nothing: they are shown (shown_text,
// tested with the other text helpers), but can never steer the terminal they are shown on.
TEST(SenderProtocol, ThePcsTextIsShownWithoutControlCharacters) {
  Digest key = key_of('s');
  KeyedDigest session(key.data(), key.size());
  Reply r = check_file_reply("ERR disk \x1b[31mfull", session, "7", 10);
  EXPECT_EQ(r.kind, ReplyKind::err);
  EXPECT_EQ(r.text, "ERR disk ?[31mfull") << "an ERR's text is kept only as it may be shown";
}

// The user reads the PC's reason, not the protocol's word for a refusal or an error.
TEST(SenderProtocol, ThePcsReasonWithoutItsProtocolWord) {
  // The word goes only together with the blank after it: "NOT a refusal" begins with "NO" but
  // stays whole, and "ERR " leaves an empty reason. A line with neither word comes back unchanged.
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"NO wrong key for this phone in quill_nest.cfg",
       "wrong key for this phone in quill_nest.cfg"},
      {"ERR not enough space on the PC disk", "not enough space on the PC disk"},
      {"ERR ", ""},
      {"NOT a refusal", "NOT a refusal"},  // the word alone, followed by its blank
      {"ERROR x", "ERROR x"},
      {"BUSY", "BUSY"},
  };
  for (const auto& c : cases) EXPECT_EQ(pc_reason(c.line), c.reason) << c.line;
}

}  // namespace
}  // namespace qn
