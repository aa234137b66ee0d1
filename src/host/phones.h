// The paired phones from the command line: `quill_nest list-phones [config path]`,
// `quill_nest remove-phone NAME [config path]`, `quill_nest rekey-phone NAME [config path]`.
// A running server takes a change at the next handshake, since every session reads the
// configuration at AUTH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// The lines of one phone section of a configuration text, as the server reads the text.
struct PhoneSectionLines {
  std::string name;
  int header = 0;              // the [phone] line, 1-based
  int last = 0;                // its last line that is not blank or a comment
  int key_line = 0;            // the key line the server uses; 0 when there is none
  bool key_line_whole = true;  // that line is one piece, so it can be rewritten alone
};
std::vector<PhoneSectionLines> phone_sections(std::string_view text);

struct PhoneEdit {
  bool ok = false;
  std::string text;   // the new file, when ok
  std::string error;  // one line, when not ok
  int removed = 0;    // sections removed
};

// text without every [phone NAME] section: from its header to its last line that is not
// blank or a comment, and the one blank line before the header when there is one. Every
// other byte stays.
PhoneEdit remove_phone_text(std::string_view text, std::string_view name);

// text with the key of the [phone NAME] section replaced by key: the value of the key line
// the server uses is replaced in place (the rest of that line stays, its comment too), or a
// key line is added after the section's last line when it has none.
PhoneEdit rekey_phone_text(std::string_view text, std::string_view name, std::string_view key);

// The log's latest "NAME connected from ADDRESS" line, when the log's tail holds one:
// the time and the address. Only the last kLogTailBytes are read.
constexpr std::size_t kLogTailBytes = 1 << 20;
struct LastConnection {
  std::string time;
  std::string address;
};
std::optional<LastConnection> last_connection(std::string_view log_tail, std::string_view name);

// The verbs: args are the whole command line after the program name, starting with the
// verb. 0 done, 1 refused or failed, 2 for a usage error.
int list_phones_main(const std::vector<std::string>& args);
int remove_phone_main(const std::vector<std::string>& args);
int rekey_phone_main(const std::vector<std::string>& args);

}  // namespace qn
