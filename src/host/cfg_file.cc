#include "host/cfg_file.h"

#include <cstdint>
#include <cstdio>

#include "base/text.h"
#include "platform/platform.h"

namespace qn {
namespace {

// The server reads the file every three seconds and at every connection; a replace that
// meets such a reader fails on Windows, so it is tried again for a while.
constexpr int kReplaceAttempts = 20;
constexpr int kReplacePauseMs = 50;
// Another verb holds the lock for a read, a write and two flushes: a few milliseconds.
constexpr int kLockPauseMs = 20;
// A temporary file in the way that is gone when looked at is tried again this often.
constexpr int kWriteAttempts = 3;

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

bool same_phone_name(std::string_view a, std::string_view b) { return equal_ignoring_case(a, b); }

std::optional<std::string> random_typeable(std::size_t chars, std::size_t group) {
  static_assert(kPairingAlphabet.size() == 32, "one character takes the low 5 bits of a byte");
  std::uint8_t buf[64];
  if (chars > sizeof buf || !platform().crypto->crypto_random(buf, chars)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    if (group > 0 && i > 0 && i % group == 0) out += '-';
    // 256 is a multiple of 32, so every character is equally likely.
    out += kPairingAlphabet[buf[i] & 31];
  }
  return out;
}

std::optional<std::string> random_key() {
  return random_typeable(kKeyGroups * kKeyGroupLength, kKeyGroupLength);
}

std::optional<std::string> random_id() { return random_typeable(kIdLength); }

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

namespace {

// What stands at a temporary name that was in the way, for the one line that says so; nothing
// when nothing stands there now.
std::optional<std::string> what_stands_at(const std::string& tmp) {
  const Platform& p = platform();
  const std::optional<EntryInfo> info = p.fs->fs_stat(tmp);
  if (!info) {
    if (!p.fs->fs_exists(tmp)) return std::nullopt;
    return std::string("something");
  }
  switch (info->kind) {
    case EntryKind::link: return std::string("a symbolic link, which no verb makes");
    case EntryKind::directory: return std::string("a folder, which no verb makes");
    case EntryKind::other: return std::string("neither a file nor a folder");
    case EntryKind::file: break;
  }
  std::string what = "a file of " + std::to_string(info->size) + " bytes";
  if (const std::optional<CivilTime> t = p.sys->sys_local_time(info->mtime)) {
    char when[40];
    std::snprintf(when, sizeof when, " written %04d-%02d-%02d %02d:%02d:%02d", t->year, t->month,
                  t->day, t->hour, t->minute, t->second);
    what += when;
  }
  // The lock is held: no verb is writing it now.
  return what +
         ", left by an add-phone, remove-phone or rekey-phone that was stopped, or put "
         "there by someone else";
}

}  // namespace

ConfigLock::~ConfigLock() {
  if (file_.valid()) platform().fs->fs_close(file_);
}

std::string lock_name(const std::string& target) { return target + ".lock"; }

std::optional<std::string> lock_config(const std::string& path, ConfigLock& lock, int wait_ms) {
  const Platform& p = platform();
  Status st;
  std::optional<std::string> target = p.fs->fs_real_path(path, st);
  if (!target) {
    if (st.err != Err::not_found) {
      return "cannot lock " + path + " (" + p.sys->sys_error_text(st.code) +
             "); the configuration is unchanged";
    }
    target = path;  // no file yet: the lock goes where it will be
  }
  const std::string name = lock_name(*target);
  const std::uint64_t start = p.sys->sys_tick_ms();
  for (;;) {
    // An exclusive open is the lock: share mode 0 on Windows, a flock on POSIX, either
    // refusing a second holder in this process or another and gone with the holder.
    lock.file_ = p.fs->fs_open_exclusive(name, st);
    if (lock.file_.valid()) return std::nullopt;
    if (st.err != Err::sharing) {
      return "cannot lock " + path + " (" + name + ": " + p.sys->sys_error_text(st.code) +
             "); the configuration is unchanged";
    }
    if (p.sys->sys_tick_ms() - start >= static_cast<std::uint64_t>(wait_ms)) break;
    p.sys->sys_sleep_ms(kLockPauseMs);
  }
  return "cannot change " + path + ": another add-phone, remove-phone or rekey-phone still holds " +
         name + " after " + std::to_string((wait_ms + 999) / 1000) +
         " s; the configuration is unchanged; try again once it has finished";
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
                                          bool exists) {
  std::optional<std::string> target = path;
  Written w;
  if (exists) target = platform().fs->fs_real_path(path, w.status);
  if (target) {
    for (int attempt = 1;; ++attempt) {
      w = write_in_place(*target, text, exists);
      if (!w.name_taken) break;
      const std::string tmp = temporary_name(*target);
      if (const std::optional<std::string> there = what_stands_at(tmp)) {
        return "cannot write " + path + ": " + tmp + " is in the way (" + *there +
               "); the configuration is unchanged; remove " + tmp + " and try again";
      }
      // Gone by the time it was looked at: someone removed it meanwhile.
      if (attempt == kWriteAttempts) {
        return "cannot write " + path + ": " + tmp +
               " was in the way and is gone now; the configuration is unchanged; try again";
      }
    }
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
