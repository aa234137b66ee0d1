// What intake needs of a phone session, lent to it by the command loop: where to read and
// reply, the session key, whose files these are and where they go.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "board/board.h"
#include "config/config.h"
#include "intake/received_list.h"
#include "intake/session_dirs.h"
#include "platform/types.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {

// Where a phone's files go, from the session's own configuration.
struct FolderSettings {
  const std::string& folder;  // UTF-8, no trailing separator; empty when none is set
  int split_month = 0;        // nonzero: one sub-folder per month of the file's mtime
  // With split_month: taken chooses the month at placement, from the verified file's
  // capture date (its mtime when it has none).
  MonthFrom month_from = MonthFrom::modified;
  MonthLayout month_layout = MonthLayout::flat;  // where under the phone folder a month goes
};

// Every member refers to state the session owns and keeps for its whole command loop.
// Session thread only.
struct IntakeContext {
  LineReader& in;                 // the session's receive side; replies go to its socket
  const Digest& key;              // the session key: signs replies, keys the data digest
  const std::string& phone_name;  // names the phone's folder, list file and log lines
  ReceivedList& received;         // the session's view of the phone's list
  FolderSettings folders;
  SessionDirs& dirs;  // the folders the session's uploads have made
  Board& board;       // the server's: saves are noted there
  // The server's placement lock, which every session of it takes (placement.h).
  std::mutex& placement;
  SessionSlot* status = nullptr;  // where progress is published; null: nowhere
  // The phone's id, beside its name: sections that share a name share the folder, but an
  // upload is taken over only by a later session of the same phone. Empty: the name alone.
  std::string_view phone_id = {};

  Socket sock() const noexcept { return in.socket(); }
};

}  // namespace qn
