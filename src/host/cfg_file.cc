/*
 * Carries the configuration file through a change: read_all loads it, a verb edits the text, and
 * rewrite_config puts the result back. rewrite_config resolves the path of an existing file,
 * passes the text to write_in_place and turns the Written it gets into one line for the user.
 * write_in_place fills a temporary file and renames it onto the target, so the old text stays in
 * place until the new one is complete.
 */
#include "host/cfg_file.h"

#include <cstdint>

#include "platform/platform.h"

namespace qn {
namespace {

// The server reads the file every three seconds and at every connection; a replace that
// meets such a reader fails on Windows, so it is tried again for a while.
constexpr int kReplaceAttempts = 20;
// The last attempt leaves the loop before sleeping, so a blocked replace waits 19 times, 19 x 50 =
// 950 ms in all.
constexpr int kReplacePauseMs = 50;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Status write_all(File f, std::string_view data) {
  Fs& fs = *platform().fs;
  while (!data.empty()) {
    IoResult r = fs.fs_write(f, data.data(), data.size());
    if (!r.status.ok()) return r.status;
    // A write that reports success but takes no bytes would keep this loop going for ever, so it
    // counts as a failure.
    if (r.bytes == 0) return {Err::other, 0};
    data.remove_prefix(r.bytes);
  }
  return {};
}

}  // namespace

bool same_phone_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::uint8_t buf[32];
  // The size is checked first, since buf holds 32 bytes, enough for 64 digits. Each byte gives its
  // high half first: 0x3f becomes "3f".
  if (bytes > sizeof buf || !platform().crypto->crypto_random(buf, bytes)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    hex += kDigits[buf[i] >> 4];
    hex += kDigits[buf[i] & 0xF];
  }
  return hex;
}

std::optional<std::string> read_all(const std::string& path, Status& status) {
  Fs& fs = *platform().fs;
  File f = fs.fs_open_read(path, &status);
  if (!f.valid()) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    IoResult r = fs.fs_read(f, chunk, sizeof chunk);
    if (!r.status.ok()) {
      // A read that fails midway drops what was gathered, so a caller cannot write back a
      // shortened configuration.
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

std::string temporary_name(const std::string& target) { return target + ".new"; }

Written write_in_place(const std::string& target, std::string_view bytes, bool replace) {
  Fs& fs = *platform().fs;
  const std::string tmp = temporary_name(target);
  Written w;
  File f = fs.fs_create_new(tmp, replace ? target : std::string(), w.status);
  // Returns without removing anything: the file at the temporary name was not made by this call.
  if (!f.valid()) {
    w.name_taken = w.status.err == Err::exists;
    return w;
  }
  Status& st = w.status;
  st = write_all(f, bytes);
  // Flushed and closed before the rename, so a write error still shows while the target is
  // untouched.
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
  // After a successful rename the temporary name is already gone; only a failure leaves a file to
  // remove.
  if (!st.ok()) fs.fs_remove(tmp);
  return w;
}

std::optional<std::string> rewrite_config(const std::string& path, std::string_view text,
                                          bool exists, std::string_view verb) {
  std::optional<std::string> target = path;
  Written w;
  if (exists) target = platform().fs->fs_real_path(path, w.status);
  // Skipped when the real path cannot be found; w.status, filled by fs_real_path, then supplies
  // the error text.
  if (target) w = write_in_place(*target, text, exists);
  if (w.name_taken) {
    const std::string tmp = temporary_name(*target);
    std::string why = "cannot write " + path + ": " + tmp + " is in the way (left by an earlier ";
    why += verb;
    why += ", or put there by someone else); the configuration is unchanged; remove " + tmp +
           " and try again";
    return why;
  }
  if (!w.status.ok()) {
    return "cannot write " + path + " (" + platform().sys->sys_error_text(w.status.code) +
           "); it is unchanged";
  }
  return std::nullopt;
}

std::string line_end_of(std::string_view text) {
  const std::size_t first_lf = text.find('\n');
  return first_lf != std::string::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n"
                                                                                     : "\n";
}

}  // namespace qn
