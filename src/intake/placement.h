// Final placement: the partial file gets its name in the destination folder, never
// replacing a file.
#pragma once

#include <mutex>
#include <string>

#include "intake/upload.h"
#include "session/session.h"

namespace qn {

constexpr int kMaxNumberedName = 9999;
constexpr std::size_t kCompareBlock = 65536;

// Serialises name choice, comparison and move among the workers of the process.
std::mutex& placement_lock() noexcept;

struct NameSplit {
  std::size_t base_len = 0;  // UTF-16 units before the last dot
  std::u16string ext;        // from the last dot on, or empty
};
NameSplit split_name(const std::u16string& cleaned);

// Places the verified partial file, updates the received list and sends SAVED (or the ERR
// reply). Returns whether the reply was sent.
bool place_file(Session& s, const FileOffer& offer, const std::string& dest_dir,
                const std::string& partial_path);

}  // namespace qn
