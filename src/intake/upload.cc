#include "intake/upload.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "config/utf.h"
#include "host/event_log.h"
#include "intake/placement.h"
#include "platform/platform.h"
#include "session/digest.h"
#include "session/line_transport.h"

namespace qn {
namespace {

// The transfer buffer doubles as placement's two comparison blocks.
static_assert(kTransferPiece >= 2 * kCompareBlock);

}  // namespace

void make_dirs(const std::string& path) {
  Fs& fs = *platform().fs;
  const std::string p = path.substr(0, utf8_prefix_bytes(path, kMakeDirsMaxUnits));
  for (std::size_t i = 0; i < p.size(); ++i) {
    if ((p[i] == '\\' || p[i] == '/') && utf16_units(std::string_view(p).substr(0, i)) >= 3) {
      fs.fs_make_dir(p.substr(0, i));
    }
  }
  fs.fs_make_dir(p);
}

std::string partial_name(const std::string& file_key) {
  return hmac_hex(kPartialNameKey, kPartialNameKeyLen, file_key).substr(0, kPartialNameLen);
}

bool receive_upload(Session& s, const FileOffer& offer) {
  const ServerConfig& cfg = *s.cfg;
  if (cfg.folder.empty()) return send_fmt(s.sock, "ERR no folder set in quill_nest.cfg\n");

  Fs& fs = *platform().fs;
  Sys& sys = *platform().sys;
  const char sep = sys.sys_path_separator();
  const char* name = s.phone->name.c_str();
  const std::string cleaned = utf16_to_utf8(offer.cleaned);

  const std::string phone_dir = cfg.folder + sep + s.phone->name;
  const std::string partial_dir = phone_dir + sep + ".partial";
  make_dirs(partial_dir);

  std::string dest_dir = phone_dir;
  if (cfg.split_month != 0) {
    if (std::optional<CivilTime> t = sys.sys_local_time(offer.mtime)) {
      char month[32];
      std::snprintf(month, sizeof month, "%c%04d_%02d", sep, t->year, t->month);
      dest_dir += month;
      make_dirs(dest_dir);
    }
  }

  const std::string partial_path = partial_dir + sep + partial_name(offer.file_key);
  Status open_status;
  File f = fs.fs_open_exclusive(partial_path, open_status);
  if (!f.valid()) {
    log_event("%s: cannot write in %s (%s)", name, partial_dir.c_str(),
              sys.sys_error_text(open_status.code).c_str());
    return send_fmt(s.sock, open_status.err == Err::sharing
                                ? "ERR this file is already being received\n"
                                : "ERR the PC cannot write to the folder\n");
  }

  std::int64_t counted = 0;
  auto interrupted = [&]() {
    fs.fs_close(f);
    log_event("%s: %s interrupted at %lld of %lld bytes, will continue next time", name,
              cleaned.c_str(), static_cast<long long>(counted),
              static_cast<long long>(offer.size));
    return false;
  };

  const std::optional<std::int64_t> file_size = fs.fs_size(f);
  if (!file_size) return interrupted();
  std::int64_t held = *file_size;
  if (offer.size < held) {
    held = 0;
    fs.fs_truncate(f, 0);
  }

  if (std::optional<std::int64_t> free = fs.fs_free_space(partial_dir)) {
    if ((offer.size - held) + kSpaceMargin >= *free) {
      fs.fs_close(f);
      return send_fmt(s.sock, "ERR not enough space on the PC disk\n");
    }
  }

  Hmac digest(s.key.data(), s.key.size());
  digest.feed("data|" + offer.request + '|' + offer.size_text + '|' + offer.mtime_text + '|' +
              offer.name_hex + '|');

  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kTransferPiece]);
  if (!buf) return interrupted();

  fs.fs_seek(f, 0);
  while (counted < held) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(held - counted, static_cast<std::int64_t>(kTransferPiece)));
    const IoResult r = fs.fs_read(f, buf.get(), want);
    if (!r.status.ok() || r.bytes == 0) return interrupted();
    digest.feed(buf.get(), r.bytes);
    counted += static_cast<std::int64_t>(r.bytes);
  }

  if (!send_fmt(s.sock, "SEND %lld\n", static_cast<long long>(counted))) return interrupted();

  while (counted < offer.size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(offer.size - counted, static_cast<std::int64_t>(kTransferPiece)));
    const long got = s.in->read_some(buf.get(), want);
    if (got <= 0) return interrupted();
    const auto n = static_cast<std::size_t>(got);
    const IoResult w = fs.fs_write(f, buf.get(), n);
    if (!w.status.ok() || w.bytes != n) {
      log_event("%s: write failed (%s)", name, sys.sys_error_text(w.status.code).c_str());
      return interrupted();
    }
    digest.feed(buf.get(), n);
    counted += got;
  }

  std::string line;
  const bool got_line = recv_line(*s.in, line, kDigestLineCapacity);
  const Digest mine = digest.finish();
  if (!got_line) return interrupted();

  const std::string expected = to_hex(mine.data(), mine.size());
  if (!hex64_equal(line.c_str(), expected.c_str())) {
    fs.fs_close(f);
    fs.fs_remove(partial_path);
    log_event("%s: %s arrived damaged or changed while sending, discarded", name,
              cleaned.c_str());
    return send_fmt(s.sock, "ERR file check failed, tap again\n");
  }

  if (offer.mtime > 0 && offer.mtime <= kMaxFileTimeSeconds) fs.fs_set_mtime(f, offer.mtime);
  fs.fs_flush(f);
  fs.fs_close(f);
  return place_file(s, offer, dest_dir, partial_path, {buf.get(), kTransferPiece});
}

}  // namespace qn
