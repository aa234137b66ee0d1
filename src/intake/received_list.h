// The received list of one phone: "state/<name>.txt" in the data directory, one file key
// per line, only ever appended to.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "intake/key_set.h"

namespace qn {

// A session's in-memory view of its phone's list file: the set of complete lines (ended by
// LF) of the file up to its first NUL byte, plus the session's own additions. A lookup is
// one hash probe; the file is read once, whole. The set holds views into text and added,
// whose bytes never move, so the list may be moved but not copied.
struct ReceivedList {
  ReceivedList() = default;
  ReceivedList(ReceivedList&&) = default;
  ReceivedList& operator=(ReceivedList&&) = default;
  ReceivedList(const ReceivedList&) = delete;
  ReceivedList& operator=(const ReceivedList&) = delete;

  std::unique_ptr<char[]> text;   // the file's bytes as loaded
  std::deque<std::string> added;  // the session's own additions
  KeySet lines;                   // complete lines of text, and added
  // The loaded text's last line when no LF ended it (and no NUL came first). It becomes a
  // complete line once an append has put an LF behind it in the file.
  std::string_view open_tail;
};

// Reads the phone's list file once, whole. A missing or unreadable file, a path that does
// not fit kPathMaxUnits, or memory that cannot be had gives an empty list; nothing is
// logged.
ReceivedList load_received_list(const std::string& phone_name);

// True when file_key equals one complete line of the list. Keys never hold an LF.
bool is_received(const ReceivedList& list, std::string_view file_key);
// The same in two steps, with other work between them (see KeySet::start).
inline KeySet::Lookup start_received_lookup(const ReceivedList& list, std::string_view file_key) {
  return list.lines.start(file_key);
}
inline bool is_received(const ReceivedList& list, std::string_view file_key,
                        KeySet::Lookup started) {
  return list.lines.contains(file_key, started);
}

// Appends file_key and an LF to the list file, first an LF of its own when the file's last
// byte is not LF, so an unterminated last line never swallows the new entry. Whenever the
// file could be opened the in-memory list learns the key (and the loaded unterminated last
// line, which the file now ends with an LF). Logs "<name>: could not update the received
// list" when the file cannot be opened or the line is not written whole. Session thread only.
void mark_received(ReceivedList& list, std::string_view file_key, const std::string& phone_name);

// Path of the phone's list file; empty when it does not fit kPathMaxUnits.
std::string received_list_path(const std::string& phone_name);

}  // namespace qn
