// The received list of one phone: "state/<name>.txt" in the data directory, one file key
// per line, only ever appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/layout.h"
#include "intake/key_set.h"

namespace qn {

// What one phone's list may hold in memory, so that no phone grows the server without
// bound. A list file is loaded up to its first kListLoadMaxBytes (about 2.9 million keys of
// the usual length); the lines behind are not known. Beyond the loaded file, the keys that
// sessions of this process append are remembered up to kListAddedMaxKeys keys or
// kListAddedMaxBytes bytes of them, for the phone's sessions together; an append beyond
// still goes to the file, but no session remembers its key, so an offer of that file gets
// MISSING and its upload runs again (placement then finds the same bytes stored). Loading
// the file again, at a later handshake, makes room.
inline constexpr std::size_t kListLoadMaxBytes = std::size_t{128} << 20;
inline constexpr std::size_t kListAddedMaxKeys = std::size_t{1} << 17;
inline constexpr std::size_t kListAddedMaxBytes = std::size_t{8} << 20;

// The limits a generation takes when it is loaded: the constants above, smaller in tests.
struct ListLimits {
  std::size_t load_max_bytes = kListLoadMaxBytes;
  std::size_t added_max_keys = kListAddedMaxKeys;
  std::size_t added_max_bytes = kListAddedMaxBytes;
};
// Set before any session starts (tests alone change it).
ListLimits& list_limits();

struct ListGeneration;  // one loaded list file, shared by the sessions that loaded it
struct PhoneLists;      // a phone's loaded list files

// A session's view of its phone's list file: the complete lines (ended by LF) of the file
// up to its first NUL byte as it stood at the handshake, plus the session's own additions.
// Every session of one phone shares one loaded copy of the file and of what the process
// appended to it since (a generation); a session sees of the appended keys those added
// before its handshake and its own. A lookup is one or two hash probes, with nothing
// allocated. Movable, not copyable; one thread at a time.
struct ReceivedList {
  ReceivedList() = default;
  ReceivedList(ReceivedList&& other) noexcept;
  ReceivedList& operator=(ReceivedList&& other) noexcept;
  ReceivedList(const ReceivedList&) = delete;
  ReceivedList& operator=(const ReceivedList&) = delete;
  ~ReceivedList();

  std::string path;                     // the list file; empty when it has no path
  std::shared_ptr<PhoneLists> phone;    // with the path
  std::shared_ptr<ListGeneration> gen;  // null when nothing was loaded
  std::uint32_t seen = 0;               // the generation's appended keys seen at the handshake
  std::uint64_t token = 0;              // this view's own mark on the keys it appends
  // Keys this view alone knows of (the few that no later session may see), and what they
  // take from the phone's budget.
  std::deque<std::string> added;
  KeySet own;
  std::size_t own_bytes = 0;
  // The loaded text's last line when no LF ended it (and no NUL came first). It becomes a
  // complete line once an append has put an LF behind it in the file.
  std::string_view open_tail;
  bool appended = false;  // an append went to the file since the last flush asked for
};

// Loads the phone's list, or shares the copy its other sessions loaded when the file has
// grown since only by what this process appended to it. A missing or unreadable file, a
// path that does not fit kPathMaxUnits, or memory that cannot be had gives an empty list;
// nothing is logged.
ReceivedList load_received_list(const std::string& phone_name);

// True when file_key equals one complete line of the list. Keys never hold an LF.
bool is_received(const ReceivedList& list, std::string_view file_key);
// The same in two steps, with other work between them (the slots are fetched meanwhile).
KeySet::Lookup start_received_lookup(const ReceivedList& list, std::string_view file_key);
bool is_received(const ReceivedList& list, std::string_view file_key, KeySet::Lookup started);

// Appends file_key and an LF to the list file, first an LF of its own when the file's last
// byte is not LF, so an unterminated last line never swallows the new entry. Whenever the
// file could be opened the in-memory list learns the key (and the loaded unterminated last
// line, which the file now ends with an LF), within the limits above, and the list is
// flushed within kListFlushIntervalMs. Logs "<name>: could not update the received list"
// when the file cannot be opened or the line is not written whole. Session thread only.
void mark_received(ReceivedList& list, std::string_view file_key, const std::string& phone_name);

// The session's end: what it appended is flushed now.
void end_received_list(ReceivedList& list);

// The start of a run: the state folder is made and made durable (its parent flushed once,
// whether or not it stood already), and the lists' flusher starts. The end of a run:
// every list with appends not yet flushed is flushed, and the flusher stops.
void open_received_lists();
void close_received_lists();

// How many different lines the loaded file held (what the view shares with its phone's
// other sessions, appends aside).
std::size_t loaded_line_count(const ReceivedList& list);

}  // namespace qn
