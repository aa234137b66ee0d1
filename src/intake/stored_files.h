// The files a phone's folder holds, and the received-list keys their names stand for: what
// a received list is rebuilt from when it was lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct StoredFile {
  std::string dir;   // the phone folder or one of its month folders (of any layout)
  std::string name;  // UTF-8, as the folder lists it
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC
};

// The regular files directly in the phone folder (folder/phone_name) and in its month
// folders of every layout (YYYY_MM, YYYY/MM, YYYY/YYYY-MM); not the partial directory, not
// links, not other folders. Nothing when the phone folder cannot be listed (a month folder that
// cannot be listed adds nothing).
std::optional<std::vector<StoredFile>> list_stored_files(const std::string& folder,
                                                         const std::string& phone_name);

// True for a name placement gives a second file of one name: " (n)", n from 2, before the
// extension or at the end. Such a file's offered name is not known.
bool is_numbered_copy(std::string_view name);

enum class StoredKey {
  keyed,          // key is what an offer of the file under its own name carries
  numbered_copy,  // is_numbered_copy: no offered name to key
  not_own_name,   // no offered name cleans to this name and back: it was not stored by it
};

// The file key ("size mtime name_hex") that a phone's offer of f would carry, when f's name
// reads back as itself: the cleaned name of its own UTF-8 bytes is the name.
StoredKey stored_file_key(const StoredFile& f, std::string& key);

// When the phone's received list is missing or empty: how many files of its folder a
// rebuilt list would key. 0 when the list holds anything, no folder is set, or the phone
// folder cannot be listed.
int files_without_list(const std::string& folder, const std::string& phone_name);

// The line that says so, for the log and the status page.
std::string no_list_hint(const std::string& phone_name, int files);

}  // namespace qn
