// The log lines that are read back as data, each written and read here, side by side, so
// that the two cannot drift apart: the saved line (placement writes it; the board rebuilds
// the day's recent files and counts from it at a start) and the connected line (the
// handshake writes it; list-phones shows each phone's latest), and the line of an identical
// upload that was not stored again, which the board rebuilds like a saved one. Every other log line
// is for people alone. These are the messages, without the time stamp and the CR LF that log_event
// puts around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// "<phone>: saved <path> (<size> bytes)"
std::string saved_message(std::string_view phone, std::string_view path, std::int64_t size);
struct SavedMessage {
  std::string_view phone;
  std::string_view path;
  std::int64_t size = 0;
};
// Nothing unless message is a whole saved message of a phone's name (a message cut at the
// log's limit has lost its size).
std::optional<SavedMessage> parse_saved_message(std::string_view message);

// "<phone>: <name> is already stored as <path>, not stored again": an upload of the cleaned
// name identical to the file at path, which stays and stands for it (the saved line used to
// be written for this too, naming a file that had not been stored).
std::string already_stored_message(std::string_view phone, std::string_view name,
                                   std::string_view path);
struct AlreadyStoredMessage {
  std::string_view phone;
  std::string_view name;
  std::string_view path;
};
// Nothing unless message is a whole such message of a phone's name.
std::optional<AlreadyStoredMessage> parse_already_stored_message(std::string_view message);

// "<phone> connected from <address>"
std::string connected_message(std::string_view phone, std::string_view address);
// What a connected message of phone begins with; the address follows it.
std::string connected_prefix(std::string_view phone);
struct ConnectedMessage {
  std::string_view phone;
  std::string_view address;
};
std::optional<ConnectedMessage> parse_connected_message(std::string_view message);

// Two lines for people that stand among those read back, written here so that their tests
// can show neither parser takes them. Nothing reads them.
// "<phone>: session ended": an authenticated session is over, whatever ended it.
std::string session_ended_message(std::string_view phone);
// "quill_nest stopped": the server's loop has ended on a stop request.
std::string_view stopped_message();

}  // namespace qn
