// Reading and rewriting the configuration file for the verbs that change it (add-phone,
// remove-phone, rekey-phone): the whole file in, the whole file out in one step.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qn {

// Held by add-phone, remove-phone and rekey-phone from their read of the configuration to
// its replace, so that two of them at once, in any processes, take turns and neither
// undoes the other's change. The server never takes it: its reads go on as before.
class ConfigLock {
 public:
  ConfigLock() = default;
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  bool held() const { return file_.valid(); }

 private:
  friend std::optional<std::string> lock_config(const std::string& path, ConfigLock& lock,
                                                int wait_ms);
  File file_;
};

// How long a verb waits for another one to finish with the configuration.
constexpr int kConfigLockWaitMs = 5000;

// The lock's file for target (as write_in_place names it): beside it, with ".lock" added.
// Made when missing and never removed, so every holder locks the same file.
std::string lock_name(const std::string& target);

// Takes the lock of the configuration at path (every link resolved, when it exists),
// retrying while another verb holds it, for up to wait_ms. Nothing when lock holds it now,
// until lock goes; else one line saying why, and the configuration is not touched.
std::optional<std::string> lock_config(const std::string& path, ConfigLock& lock,
                                       int wait_ms = kConfigLockWaitMs);

// The whole file; nothing when it cannot be read, with status saying why (Err::not_found
// when there is no file).
std::optional<std::string> read_all(const std::string& path, Status& status);

std::string temporary_name(const std::string& target);

struct Written {
  Status status;
  bool name_taken = false;  // something already stood at the temporary name
};

// Writes bytes to a new file beside the configuration and puts it in the configuration's
// place. target is the configuration itself, every link resolved, when it exists (the
// replace must stay in its folder), else the path to create. The temporary name must be
// free: what stands there, a link planted to make us write elsewhere or a copy a killed
// run left, is not ours to overwrite or remove. The file has the access the configuration
// has (a new one: its owner's alone) from its first byte, and is gone afterwards, whatever
// happened.
Written write_in_place(const std::string& target, std::string_view bytes, bool replace);

// Puts text in the configuration's place (path; exists: there is a file now) through
// write_in_place, with the configuration's lock held. Nothing when done; else one line
// saying why (for a temporary file in the way: what stands there), the file unchanged.
std::optional<std::string> rewrite_config(const std::string& path, std::string_view text,
                                          bool exists);

// What pairing generates is typed on a phone's keyboard: lower-case letters and digits,
// without 0, 1, l and o, which are read one for another. 32 characters, 5 bits each.
constexpr std::string_view kPairingAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
// A key: 28 characters (140 bits) in 7 groups of 4, joined by "-". The dashes are part of
// the key text, which is the HMAC key as written; keys of any other form keep working.
constexpr std::size_t kKeyGroups = 7;
constexpr std::size_t kKeyGroupLength = 4;
// An id: 10 characters without dashes, which the phone's HELLO cannot carry.
constexpr std::size_t kIdLength = 10;

// chars characters of kPairingAlphabet from the system's random generator, with a "-" after
// every group of them (0: none); nothing when the generator fails.
std::optional<std::string> random_typeable(std::size_t chars, std::size_t group = 0);
// A new key and a new id, as above.
std::optional<std::string> random_key();
std::optional<std::string> random_id();

// The file's own line end: CR LF when its first line ends so.
std::string line_end_of(std::string_view text);

// Phone names become folder and list-file names, and Windows does not tell "Pixel" from
// "pixel" there.
bool same_phone_name(std::string_view a, std::string_view b);

}  // namespace qn
