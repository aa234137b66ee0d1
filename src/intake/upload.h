// Upload transfer and resume into the partial file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "intake/context.h"
#include "intake/make_dirs.h"
#include "wire/replies.h"

namespace qn {

constexpr std::size_t kTransferPiece = 262144;
constexpr std::int64_t kSpaceMargin = 209715199;  // 200 MiB less one byte
// An upload that has taken no byte for this long is stalled: of what it still expects only
// kStalledLead stay reserved, until a whole piece has arrived again.
constexpr std::uint64_t kStallAfterMs = 3000;
constexpr std::int64_t kStalledLead = 64 * 1024 * 1024;
// How often an upload waiting for bytes looks whether a newer offer asks for its file.
constexpr int kUploadPollMs = 100;
// The largest mtime whose Windows file time (100-ns units since 1601) fits a signed 64-bit
// count; a later mtime is not set, on either build, as if it were 0.
constexpr std::int64_t kMaxFileTimeSeconds = 910692730085;

// One FILE command whose file key is not in the received list.
struct FileOffer {
  std::string request;     // request number as received
  std::string size_text;   // as received
  std::string mtime_text;  // as received
  std::string name_hex;
  std::string file_key;  // "size mtime name_hex"
  std::string cleaned;   // cleaned name (clean_file_name), UTF-8
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// How an upload left the session.
enum class UploadEnd {
  replied,      // its reply went out (SAVED or an ERR): the command loop reads the next command
  end_session,  // it was interrupted, or its reply could not be sent: the command loop ends
};

// replied when the reply went out, else end_session.
constexpr UploadEnd reply_sent(bool sent) noexcept {
  return sent ? UploadEnd::replied : UploadEnd::end_session;
}

// What receive_upload gives back. A refusal is an offer turned down before anything was
// sent or touched for it: the command loop sends its ERR as it sends every reply.
struct UploadOutcome {
  UploadEnd end = UploadEnd::replied;
  std::optional<ErrReason> refusal;
};

// Receives the offer into its partial file and hands a verified file to place_file; with
// no folder configured, the offer is refused (ErrReason::no_folder) and nothing is sent.
// When memory for the transfer buffers or the partial file's size cannot be had, the upload
// counts as interrupted: nothing is sent and the partial file is kept. An upload of the
// same phone's file on another session is asked to let the partial file go, and waited for
// up to kTakeoverWaitMs; an upload asked so itself ends as interrupted, having taken no
// byte more from its connection. Session thread only.
UploadOutcome receive_upload(IntakeContext& ctx, const FileOffer& offer);

}  // namespace qn
