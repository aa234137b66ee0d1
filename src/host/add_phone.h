// Pairing a phone from the command line: `quill_nest add-phone NAME [config path]`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

// What the phone's user types into the app.
struct NewPhone {
  std::string name;
  std::string id;   // random_id: 10 characters to type
  std::string key;  // random_key: 7 dash-separated groups of 4 characters
};

struct AddPhoneResult {
  bool ok = false;
  bool created = false;  // the configuration file did not exist and was written anew
  NewPhone phone;        // when ok
  std::string error;     // one line, when not ok
};

// 1 to 63 characters of A-Z a-z 0-9 _ -: exactly what a phone header can carry whole.
bool is_valid_phone_name(std::string_view name);

// Appends a [phone NAME] section with a fresh id and key to the configuration file
// (host_dirs().config_path), keeping every existing byte and the file's line ends, or
// writes a new file with every setting at its default when there is none. The file is
// replaced in one step; on any failure it is left as it was. A name Windows keeps for a
// device (CON, NUL, COM1, ...) is refused on every build, as the phone's folder could not
// be made there.
AddPhoneResult add_phone(const std::string& name);

// The verb: args are the whole command line after the program name, starting with
// "add-phone". Prints the pairing (or one line saying why not); returns 0, 1 when refused
// or failed, 2 without a NAME.
int add_phone_main(const std::vector<std::string>& args);

}  // namespace qn
