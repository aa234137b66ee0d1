// The received list of one phone: "state/<name>.txt" in the data directory, one file key
// per line, only ever appended to.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace qn {

// A session's in-memory view of its phone's list file: the set of complete lines (ended by
// LF) of the file up to its first NUL byte, plus the session's own additions.
struct ReceivedList {
  std::unordered_set<std::string> keys;
};

// Reads the phone's list file once, whole. A missing or unreadable file gives an empty list.
ReceivedList load_received_list(const std::string& phone_name);

// True when file_key equals one complete line of the list.
bool is_received(const ReceivedList& list, std::string_view file_key);

// Appends file_key to the list file (and to list when the file could be opened). Logs
// "<name>: could not update the received list" when the file cannot be opened or the line
// is not written whole.
void mark_received(ReceivedList& list, std::string_view file_key, const std::string& phone_name);

// Path of the phone's list file.
std::string received_list_path(const std::string& phone_name);

}  // namespace qn
