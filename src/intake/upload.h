// Upload transfer and resume into the partial file.
#pragma once

#include <cstdint>
#include <string>

#include "session/session.h"

namespace qn {

constexpr std::size_t kTransferPiece = 262144;
constexpr std::int64_t kSpaceMargin = 209715199;  // 200 MiB less one byte
constexpr char kPartialNameKey[] = "morvent";     // names partial files; not a credential

// One FILE command whose file key is not in the received list.
struct FileOffer {
  std::string request;     // request number as received
  std::string size_text;   // as received
  std::string mtime_text;  // as received
  std::string name_hex;
  std::string file_key;    // "size mtime name_hex"
  std::u16string cleaned;  // cleaned name
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// Creates the folder path and every missing folder above it; reports nothing.
void make_dirs(const std::string& path);

// Receives the offer into its partial file and hands a verified file to place_file.
// True when a reply was sent and the command loop goes on; false when the loop ends (the
// upload was interrupted, or the reply could not be sent).
bool receive_upload(Session& s, const FileOffer& offer);

}  // namespace qn
