// The refusals the PC sends, named: the NO lines of the handshake and the ERR lines that
// answer a file. The PC sends them and quill_send reads them through these names only, so a
// reply's text has this one home.
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"

namespace qn {

constexpr std::string_view kNoWord = "NO ";    // starts every refusal of a phone
constexpr std::string_view kErrWord = "ERR ";  // starts every refusal of a file

// Why the handshake refuses a phone: a NO line.
enum class Refusal {
  unknown_phone,  // the id is not in the configuration
  wrong_key,      // the proof is not under the phone's key
};

// Why a file is not taken: an ERR line. The phone may offer it again later.
enum class ErrReason {
  bad_file_name,      // name_hex is rejected
  no_folder,          // the configuration sets no folder
  no_space,           // the disk cannot hold the file
  cannot_write,       // the partial file or a folder cannot be written
  already_receiving,  // another session holds the partial file open
  check_failed,       // the data digest differs: the file is discarded
  cannot_save,        // the verified file could not be placed
};

// The whole line, with its LF: "NO this phone is not in quill_nest.cfg on the PC\n".
std::string_view reply_line(Refusal r) noexcept;
std::string_view reply_line(ErrReason r) noexcept;
// What the line says after its word, without the LF.
std::string_view reason_text(Refusal r) noexcept;
std::string_view reason_text(ErrReason r) noexcept;

// Sends the line at once. False when the send failed.
bool send_reply(Socket s, Refusal r);
bool send_reply(Socket s, ErrReason r);

// The named reason of a received line (without its LF); nothing for any other text, a
// reason the PC may add later included.
std::optional<Refusal> refusal_of(std::string_view line) noexcept;
std::optional<ErrReason> err_reason_of(std::string_view line) noexcept;

// True when line starts with the word of a NO or an ERR line.
constexpr bool is_no_line(std::string_view line) noexcept {
  return line.substr(0, kNoWord.size()) == kNoWord;
}
constexpr bool is_err_line(std::string_view line) noexcept {
  return line.substr(0, kErrWord.size()) == kErrWord;
}

}  // namespace qn
