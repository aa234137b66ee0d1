/*
 * Adds one phone to the configuration file and prints what its user types into the app. The verb
 * settles the directories first, since add_phone reads the configuration's path from them.
 * add_phone then checks the name, takes the lock, reads the file both as raw bytes and as parsed
 * settings, draws a key and an unused id, and writes the old bytes plus a new section in one step.
 * The parsed settings serve only for checks; the text written comes from the raw bytes, so a
 * person's comments and layout survive.
 */
#include "host/add_phone.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "config/pairing.h"
#include "host/cfg_file.h"
#include "host/entry.h"
#include "host/verbs.h"
#include "platform/platform.h"

namespace qn {
namespace {

// A new configuration: every setting at its default, and a folder the service can write.
std::string new_config_text(const std::string& folder) {
  // The folder's value shares its line with a comment, so the caller has to rule out a ";" in it
  // first.
  return "; quill_nest configuration. Re-read every three seconds and at every phone's\n"
         "; connection. A \";\" starts a comment, to the end of its line.\n"
         "\n"
         "listen_ip = 0.0.0.0     ; address of the TCP listener (discovery listens on all)\n"
         "port = 8737             ; TCP and UDP port\n"
         "split_month = no        ; yes: one sub-folder per month (YYYY_MM)\n"
         "month_from = modified   ; with split_month: modified (the file's time) or taken\n"
         "month_folder = YYYY_MM  ; with split_month: YYYY_MM, YYYY/MM or YYYY/YYYY-MM\n"
         "log_max_mb = 10         ; size limit of quill_nest.log in MB (0: none)\n"
         "; status_port = 8738    ; status page on 127.0.0.1 (default: port + 1; 0: off)\n"
         "folder = " +
         folder + "   ; where received files go, one sub-folder per phone\n";
}

std::string default_folder() {
  Sys& sys = *platform().sys;
  const char sep = sys.sys_path_separator();
  if (std::optional<std::string> shared = sys.sys_shared_pictures_dir()) {
    return *shared + sep + "quill_nest";
  }
  return host_dirs().data_dir + sep + "received";
}

// ok stays false and phone empty, so a refusal never carries a key.
AddPhoneResult refused(std::string why) {
  AddPhoneResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

bool is_valid_phone_name(std::string_view name) {
  if (name.empty() || name.size() > kPhoneNameMax) return false;
  for (char c : name) {
    if (!is_phone_name_char(c)) return false;
  }
  return true;
}

AddPhoneResult add_phone(const std::string& name) {
  const std::string& path = host_dirs().config_path;
  if (!is_valid_phone_name(name)) {
    return refused("the name \"" + name + "\" is not 1 to 63 of A-Z a-z 0-9 _ -");
  }
  // Its folder and list file would carry the name, and Windows makes neither.
  if (is_reserved_device_name(name)) {
    return refused("the name \"" + name +
                   "\" is one Windows keeps for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9)");
  }

  // Held until the new file is in place, so a verb run meanwhile reads this one's result.
  ConfigLock lock;
  if (std::optional<std::string> why = lock_config(path, lock)) return refused(std::move(*why));
  Status read_status;
  std::optional<std::string> old = read_all(path, read_status);
  const bool exists = old.has_value();
  // Only a missing file leads to a new one. A file that is there but cannot be read stops here, as
  // its phones could not be compared nor its bytes kept.
  if (!exists && read_status.err != Err::not_found) {
    return refused("cannot read " + path + " (" + platform().sys->sys_error_text(read_status.code) +
                   ")");
  }

  // The sections as the server will take them.
  ServerConfig cfg;
  if (exists) load_config(cfg);
  for (int i = 0; i < cfg.phone_count; ++i) {
    // Case is ignored: with "Pixel" listed, "pixel" is refused, as both would share one folder on
    // Windows.
    if (same_phone_name(cfg.phones[i].name, name)) {
      return refused(path + " already has a phone named " + cfg.phones[i].name);
    }
  }
  if (cfg.phone_count >= kMaxPhones) {
    return refused(path + " already has " + std::to_string(kMaxPhones) +
                   " phones, the most it can hold");
  }

  NewPhone phone;
  phone.name = name;
  std::optional<std::string> key = random_key();
  // A drawn id that a listed phone already has is drawn again, up to eight times. A failed
  // generator or eight taken ids both leave phone.id empty, which the check after the loop
  // catches.
  for (int tries = 0; tries < 8; ++tries) {
    std::optional<std::string> id = random_id();
    if (!id) break;
    bool taken = false;
    for (int i = 0; i < cfg.phone_count; ++i) taken = taken || cfg.phones[i].id == *id;
    if (!taken) {
      phone.id = *id;
      break;
    }
  }
  if (!key || phone.id.empty()) return refused("the system's random generator failed");
  phone.key = *key;

  std::string text;
  if (exists) {
    text = *old;
  } else {
    const std::string folder = default_folder();
    // A ";" would end the value early, so such a folder cannot be written out.
    if (folder.find(';') != std::string::npos) {
      return refused("cannot name a received folder: " + folder + " contains \";\"");
    }
    text = new_config_text(folder);
  }
  const std::string eol = line_end_of(text);
  // Ends an unfinished last line, so the header cannot run on from it; the next line adds a blank
  // one. "port = 8737" without a line end becomes "port = 8737", an empty line, then "[phone
  // Pixel]". An empty file gets neither.
  if (!text.empty() && text.back() != '\n') text += eol;
  if (!text.empty()) text += eol;
  text += "[phone " + phone.name + "]" + eol;
  text += "id = " + phone.id + eol;
  text += "key = " + phone.key + eol;

  // With exists false the write refuses to replace a file that has appeared at the path since the
  // read.
  if (std::optional<std::string> why = rewrite_config(path, text, exists)) {
    return refused(std::move(*why));
  }
  AddPhoneResult r;
  r.ok = true;
  r.created = !exists;
  r.phone = std::move(phone);
  return r;
}

int add_phone_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("add-phone", va.config_arg)) return 1;

  AddPhoneResult r = add_phone(va.name);
  if (!r.ok) {
    std::fprintf(stderr, "quill_nest add-phone: %s\n", r.error.c_str());
    return 1;
  }
  // Where the phone finds this PC, in the words of the tray's pair dialog.
  ServerConfig cfg;
  // Read after the write, so the address and port shown are those of the file as it now stands.
  load_config(cfg, ConfigFindings::quiet);
  std::vector<std::string> addresses;
  if (!cfg.listen_ip.empty() && cfg.listen_ip != "0.0.0.0") {
    addresses.push_back(cfg.listen_ip);
  } else {
    addresses = platform().net->net_local_ipv4_addresses();
  }
  const Pairing shown{r.phone.name, r.phone.id, r.phone.key};
  std::printf("%s %s with the phone %s\n%s", r.created ? "Created" : "Updated",
              host_dirs().config_path.c_str(), r.phone.name.c_str(),
              pairing_text(shown, addresses, cfg.port & 0xFFFF, "\n").c_str());
  std::fflush(stdout);
  // A file written just now holds only our defaults: nothing in it to note.
  if (!r.created) print_config_notes("add-phone");
  return 0;
}

}  // namespace qn
