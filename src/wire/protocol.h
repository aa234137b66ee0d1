// The session protocol's one home: its constants, every text that is signed, and the lines
// both sides send. The server and quill_send format them here and nowhere else, so the two
// cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/digest.h"

namespace qn {

constexpr int kDefaultPort = 8737;                       // TCP and UDP
constexpr std::string_view kProbe = "QUILL_NEST?";       // the discovery datagram, no terminator
constexpr std::string_view kProbeReply = "QUILL_NEST!";  // and the PC's answer
constexpr std::size_t kPhoneIdMax = 63;               // bytes of a phone id (HELLO, configuration)
constexpr std::size_t kPhoneKeyMax = 127;             // bytes of a phone key
constexpr std::size_t kNonceBytes = 16;               // random bytes of each nonce: 32 hex digits
constexpr int kMaxSessions = 16;                      // sessions the PC serves at once
constexpr int kSessionTimeoutMs = 60000;              // send and receive time-out on either side
constexpr std::uint64_t kStrangerDeadlineMs = 10000;  // from connect to a finished handshake

// A FILE or HAS command's fields. The scan takes name_hex up to kNameHexScanMax digits, but
// a name is taken only up to kNameBytesMax bytes (kNameHexMax digits): the longest name
// either side may offer.
constexpr std::size_t kNumberDigitsMax = 18;  // size and mtime, each
constexpr std::size_t kNameHexScanMax = 1536;
constexpr std::size_t kNameBytesMax = 767;
constexpr std::size_t kNameHexMax = 2 * kNameBytesMax;

// The partial file of an upload is named by the first 32 hex digits of the file key's
// HMAC under this fixed 7-byte key; it names a file, it guards nothing.
constexpr char kPartialNameKey[] = "morvent";
constexpr std::size_t kPartialNameKeyLen = 7;
constexpr std::size_t kPartialNameLen = 32;

// The three values every handshake text carries, in their order.
struct HandshakeValues {
  std::string_view id;
  std::string_view server_nonce;
  std::string_view client_nonce;
};

// Puts each signed text together in one string kept for its owner, so a session that signs
// a text per command allocates only while the string grows. The views are good until the
// next call. One thread at a time.
class SignedText {
 public:
  std::string_view client_proof(const HandshakeValues& v);  // "client|id|server|client"
  std::string_view server_proof(const HandshakeValues& v);  // "server|..."
  std::string_view session_key(const HandshakeValues& v);   // "session|...": the session key
  // "file|req|size|mtime|name_hex": what a FILE or HAS line's signature covers.
  std::string_view request(std::string_view req, std::string_view size, std::string_view mtime,
                           std::string_view name_hex);
  std::string_view have(std::string_view req);   // "have|req": HAVE's signature
  std::string_view saved(std::string_view req);  // "saved|req": SAVED's signature
  // "data|req|size|mtime|name_hex|": what the data digest covers before the file's bytes.
  std::string_view data_prefix(std::string_view req, std::string_view size, std::string_view mtime,
                               std::string_view name_hex);

 private:
  std::string_view handshake(std::string_view word, const HandshakeValues& v);
  std::string text_;
};

// The partial file's name for a file key ("size mtime name_hex").
std::string partial_name(std::string_view file_key);

// Lines, each with its LF.
std::string hello_line(std::string_view id, std::string_view client_nonce);  // "HELLO id nonce"
std::string nonce_line(std::string_view server_nonce);                       // "NONCE nonce"
std::string auth_line(std::string_view proof);                               // "AUTH proof"
std::string ok_line(std::string_view proof);                                 // "OK proof"
std::string send_line(std::int64_t offset);                                  // "SEND offset"
// verb ("FILE" or "HAS"), the four fields and their signature under session, appended to
// out: a re-offer builds one per file into one batch.
void append_command_line(std::string& out, std::string_view verb, KeyedDigest& session,
                         std::string_view req, std::string_view size, std::string_view mtime,
                         std::string_view name_hex);
// "HAVE sig" and "SAVED sig", signed under session, appended to out.
void append_have_line(std::string& out, KeyedDigest& session, std::string_view req);
void append_saved_line(std::string& out, KeyedDigest& session, std::string_view req);
constexpr std::string_view kMissingLine = "MISSING\n";

}  // namespace qn
