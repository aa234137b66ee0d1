#include "host/add_phone.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "host/entry.h"
#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::size_t kIdBytes = 6;    // 12 hex digits
constexpr std::size_t kKeyBytes = 32;  // 64 hex digits
// The server reads the file every three seconds and at every connection; a replace that
// meets such a reader fails on Windows, so it is tried again for a while.
constexpr int kReplaceAttempts = 20;
constexpr int kReplacePauseMs = 50;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Phone names become folder and list-file names, and Windows does not tell "Pixel" from
// "pixel" there.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::uint8_t buf[kKeyBytes];
  if (bytes > sizeof buf || !platform().crypto->crypto_random(buf, bytes)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    hex += kDigits[buf[i] >> 4];
    hex += kDigits[buf[i] & 0xF];
  }
  return hex;
}

// The whole file; nothing when it cannot be read, with status saying why (Err::not_found
// when there is no file).
std::optional<std::string> read_all(const std::string& path, Status& status) {
  Fs& fs = *platform().fs;
  File f = fs.fs_open_read(path, &status);
  if (!f.valid()) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    IoResult r = fs.fs_read(f, chunk, sizeof chunk);
    if (!r.status.ok()) {
      status = r.status;
      fs.fs_close(f);
      return std::nullopt;
    }
    if (r.bytes == 0) break;
    bytes.append(chunk, r.bytes);
  }
  fs.fs_close(f);
  status = {};
  return bytes;
}

Status write_all(File f, std::string_view data) {
  Fs& fs = *platform().fs;
  while (!data.empty()) {
    IoResult r = fs.fs_write(f, data.data(), data.size());
    if (!r.status.ok()) return r.status;
    if (r.bytes == 0) return {Err::other, 0};
    data.remove_prefix(r.bytes);
  }
  return {};
}

std::string temporary_name(const std::string& target) { return target + ".new"; }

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
Written write_in_place(const std::string& target, std::string_view bytes, bool replace) {
  Fs& fs = *platform().fs;
  const std::string tmp = temporary_name(target);
  Written w;
  File f = fs.fs_create_new(tmp, replace ? target : std::string(), w.status);
  if (!f.valid()) {
    w.name_taken = w.status.err == Err::exists;
    return w;
  }
  Status& st = w.status;
  st = write_all(f, bytes);
  if (st.ok()) st = fs.fs_flush(f);
  fs.fs_close(f);
  if (st.ok()) {
    if (!replace) {
      st = fs.fs_rename_noreplace(tmp, target);
    } else {
      for (int attempt = 1;; ++attempt) {
        st = fs.fs_replace(tmp, target);
        if (st.ok() || attempt == kReplaceAttempts) break;
        platform().sys->sys_sleep_ms(kReplacePauseMs);
      }
    }
  }
  if (!st.ok()) fs.fs_remove(tmp);
  return w;
}

// A new configuration: every setting at its default, and a folder the service can write.
std::string new_config_text(const std::string& folder) {
  return "; quill_nest configuration. Re-read every three seconds and at every phone's\n"
         "; connection. A \";\" starts a comment, to the end of its line.\n"
         "\n"
         "listen_ip = 0.0.0.0     ; address of the TCP listener (discovery listens on all)\n"
         "port = 8737             ; TCP and UDP port\n"
         "split_month = no        ; yes: one sub-folder per month (YYYY_MM)\n"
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

AddPhoneResult refused(std::string why) {
  AddPhoneResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

bool is_valid_phone_name(std::string_view name) {
  if (name.empty() || name.size() > kPhoneNameMax) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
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

  Status read_status;
  std::optional<std::string> old = read_all(path, read_status);
  const bool exists = old.has_value();
  if (!exists && read_status.err != Err::not_found) {
    return refused("cannot read " + path + " (" + platform().sys->sys_error_text(read_status.code) +
                   ")");
  }

  // The sections as the server will take them.
  ServerConfig cfg;
  if (exists) load_config(cfg);
  for (int i = 0; i < cfg.phone_count; ++i) {
    if (same_name(cfg.phones[i].name, name)) {
      return refused(path + " already has a phone named " + cfg.phones[i].name);
    }
  }
  if (cfg.phone_count >= kMaxPhones) {
    return refused(path + " already has " + std::to_string(kMaxPhones) +
                   " phones, the most it can hold");
  }

  NewPhone phone;
  phone.name = name;
  std::optional<std::string> key = random_hex(kKeyBytes);
  for (int tries = 0; tries < 8; ++tries) {
    std::optional<std::string> id = random_hex(kIdBytes);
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
  // The file's own line ends: CR LF when its first line ends so.
  const std::size_t first_lf = text.find('\n');
  const std::string eol =
      first_lf != std::string::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n" : "\n";
  if (!text.empty() && text.back() != '\n') text += eol;
  if (!text.empty()) text += eol;
  text += "[phone " + phone.name + "]" + eol;
  text += "id = " + phone.id + eol;
  text += "key = " + phone.key + eol;

  std::optional<std::string> target = path;
  Written w;
  if (exists) target = platform().fs->fs_real_path(path, w.status);
  if (target) w = write_in_place(*target, text, exists);
  if (w.name_taken) {
    const std::string tmp = temporary_name(*target);
    return refused("cannot write " + path + ": " + tmp +
                   " is in the way (left by an earlier add-phone, or put there by someone "
                   "else); the configuration is unchanged; remove " +
                   tmp + " and try again");
  }
  if (!w.status.ok()) {
    return refused("cannot write " + path + " (" + platform().sys->sys_error_text(w.status.code) +
                   "); it is unchanged");
  }
  AddPhoneResult r;
  r.ok = true;
  r.created = !exists;
  r.phone = std::move(phone);
  return r;
}

int add_phone_main(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("usage: quill_nest add-phone NAME [config path]\n", stderr);
    return 2;
  }
  const Platform& p = platform();
  CommandLine cl;
  if (args.size() >= 3) cl.config_arg = args[2];
  std::optional<std::string> exe = p.sys->sys_exe_path();
  std::optional<HostDirs> dirs;
  if (exe) dirs = derive_host_dirs(*exe, cl);
  if (!dirs) {
    std::fprintf(stderr,
                 "quill_nest add-phone: the configuration path is too long, has no "
                 "folder, or cannot be made absolute\n");
    return 1;
  }
  set_host_dirs(std::move(*dirs));

  AddPhoneResult r = add_phone(args[1]);
  if (!r.ok) {
    std::fprintf(stderr, "quill_nest add-phone: %s\n", r.error.c_str());
    return 1;
  }
  std::printf(
      "%s %s with the phone %s\n"
      "Enter these in the phone's app:\n"
      "  name: %s\n"
      "  id:   %s\n"
      "  key:  %s\n",
      r.created ? "Created" : "Updated", host_dirs().config_path.c_str(), r.phone.name.c_str(),
      r.phone.name.c_str(), r.phone.id.c_str(), r.phone.key.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qn
