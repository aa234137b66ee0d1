// Final placement: the partial file gets its name in the destination folder, never
// replacing a file.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "intake/context.h"
#include "intake/upload.h"
#include "platform/fs.h"

namespace qn {

constexpr int kMaxNumberedName = 9999;
constexpr std::size_t kCompareBlock = 65536;

// The placement lock (IntakeContext::placement), one per server: held by a worker only
// across one name's test and the move under it, so two workers of the server never take
// one name; never across a flush, a comparison or a log line.

struct NameSplit {
  std::size_t base_len = 0;  // bytes before the last dot
  std::string_view ext;      // from the last dot on, or empty; a view into the cleaned name
};
NameSplit split_name(std::string_view cleaned);

// Candidate n of the cleaned name in dest_dir: n == 1 the plain name, else
// "<base> (n)<ext>", shortened to the name limit (fitted_name). Empty when no shortened
// form fits.
std::string candidate_path(const std::string& dest_dir, std::string_view cleaned,
                           const NameSplit& split, int n,
                           const NameLimit& limit = {static_cast<std::size_t>(-1), true});

// Places the verified, closed partial file: moved to the first free candidate name, or
// deleted when a taken name holds the same bytes. Then the received list learns the file
// key, the file is logged as saved and SAVED is sent; when no name can be had, or the move
// fails, the partial file stays and ErrReason::cannot_save is sent. A move that cannot be
// made durable counts as failed: the file stands under its name, unconfirmed and unlisted,
// and the next offer of it finds it there.
// A candidate path over kPathMaxUnits ends the search as not saved. scratch (at least
// 2 * kCompareBlock bytes, lent by the upload) holds the two comparison blocks, so nothing
// is allocated here. dir_assumed: dest_dir was not made for this upload but taken as made
// by an earlier one of the session; if the move finds it gone, it is made again and the
// placement tried once more. replied when the reply went out, else end_session. Session
// thread only.
UploadEnd place_file(IntakeContext& ctx, const FileOffer& offer, const std::string& dest_dir,
                     const std::string& partial_path, std::span<unsigned char> scratch,
                     bool dir_assumed = false);

}  // namespace qn
