#include "intake/upload.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <span>

#include "base/event_log.h"
#include "base/layout.h"
#include "base/path_limit.h"
#include "intake/partial_holds.h"
#include "intake/partial_sweep.h"
#include "intake/placement.h"
#include "intake/space_reservation.h"
#include "media/capture_date.h"
#include "platform/platform.h"
#include "wire/digest.h"
#include "wire/digest_pipe.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"
#include "wire/replies.h"

namespace qn {
namespace {

// The transfer buffers double as placement's two comparison blocks.
static_assert(kTransferPiece >= 2 * kCompareBlock);

constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;
// Writes in a row that store nothing and report no error before the write counts as failed.
constexpr int kMaxIdleWrites = 4;

// The partial file's handle: closed exactly once, by an explicit close() where the order
// matters (before a log line, a delete or the move into place) and otherwise on the way out.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile() { close(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens path with no sharing, so a second upload of the same file key is refused.
  bool open(const std::string& path, Status& status) noexcept {
    f_ = platform().fs->fs_open_exclusive(path, status);
    return f_.valid();
  }
  File handle() const noexcept { return f_; }
  void close() noexcept {
    if (f_.valid()) platform().fs->fs_close(f_);
    f_ = File{};
  }

 private:
  File f_;
};

// Where one offer's bytes are collected and where they end up.
struct UploadPaths {
  std::string partial_dir;
  std::string partial_path;
  std::string dest_dir;
  bool month_dir = false;  // dest_dir is a month folder of its own
  // The folders were taken as made by an earlier upload of the session: if one is gone, an
  // open or move inside it fails, and they are made again for one more try.
  bool assumed = false;
  // A folder made for this upload that could not be made durable, and why: a file moved
  // into it could vanish with it, so the upload goes no further.
  std::string undurable_dir;
  Status undurable;
};

// With split_month, whether the month is chosen only at placement, from the capture date.
bool month_at_placement(const FolderSettings& folders) {
  return folders.split_month != 0 && folders.month_from == MonthFrom::taken;
}

// Creates the partial directory and, with split_month, the month folder the file goes to,
// unless the session made them for an earlier upload already. A month chosen by the
// capture date is not known yet: that folder is made at placement.
UploadPaths make_upload_dirs(IntakeContext& ctx, const FileOffer& offer) {
  Sys& sys = *platform().sys;
  const char sep = sys.sys_path_separator();
  UploadPaths paths;
  paths.partial_dir = partial_folder(ctx.folders.folder, ctx.phone_name);
  paths.assumed = !ctx.dirs.ensure(paths.partial_dir, paths.undurable);
  if (!paths.undurable.ok()) paths.undurable_dir = paths.partial_dir;

  paths.dest_dir = phone_folder(ctx.folders.folder, ctx.phone_name);
  if (ctx.folders.split_month != 0 && !month_at_placement(ctx.folders)) {
    if (std::optional<CivilTime> t = sys.sys_local_time(offer.mtime)) {
      paths.dest_dir += month_folder(*t, ctx.folders.month_layout);
      paths.month_dir = true;
      if (paths.undurable.ok()) {
        if (!ctx.dirs.ensure(paths.dest_dir, paths.undurable)) paths.assumed = true;
        if (!paths.undurable.ok()) paths.undurable_dir = paths.dest_dir;
      }
    }
  }
  paths.partial_path = paths.partial_dir + sep + partial_name(offer.file_key);
  return paths;
}

// Writes all n bytes at the file position, going on after short writes: only an error
// ends it. written gets what was stored; a store of nothing without an error is tried
// again a few times before it counts as a failure.
Status write_all(File f, const unsigned char* data, std::size_t n, std::size_t& written) {
  Fs& fs = *platform().fs;
  written = 0;
  int idle = 0;
  while (written < n) {
    const IoResult w = fs.fs_write(f, data + written, n - written);
    written += std::min(w.bytes, n - written);
    if (!w.status.ok()) return w.status;
    if (w.bytes > 0) {
      idle = 0;
    } else if (++idle >= kMaxIdleWrites) {
      return w.status;
    }
  }
  return {};
}

// After a folder taken as made turned out to be gone: makes them all again. What kept one
// made now from becoming durable, else ok.
Status remake_upload_dirs(IntakeContext& ctx, const UploadPaths& paths) {
  ctx.dirs.forget();
  Status made;
  ctx.dirs.ensure(paths.partial_dir, made);
  if (made.ok() && paths.month_dir) ctx.dirs.ensure(paths.dest_dir, made);
  return made;
}

// Puts a guard on a reader for the scope's life, and the one it had back afterwards.
class GuardScope {
 public:
  GuardScope(LineReader& in, ReceiveGuard* guard) : in_(in), before_(in.guard()) {
    in.set_guard(guard);
  }
  ~GuardScope() { in_.set_guard(before_); }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  LineReader& in_;
  ReceiveGuard* before_;
};

// One upload from the open partial file to the reply. Each step that can end the upload
// says how: interrupted() for a break in the transfer, or the reply it sent.
class Upload {
 public:
  Upload(IntakeContext& ctx, const FileOffer& offer, const UploadPaths& paths)
      : ctx_(ctx), offer_(offer), paths_(paths), guard_(*this) {}

  UploadEnd run() {
    if (!paths_.undurable.ok()) {
      open_status_ = paths_.undurable;
      return reply_cannot_write(paths_.undurable_dir);
    }
    if (!open_partial()) return reply_open_failed();
    // Every receive from here on: the data, the digest line, what a full disk drops.
    GuardScope guarded(ctx_.in, &guard_);
    const std::optional<std::int64_t> size = platform().fs->fs_size(file_.handle());
    if (!size) return interrupted();
    if (!keep_held(*size)) return reply_write_failed();
    if (!reserve_room()) {
      close_partial();
      return reply_sent(send_reply(ctx_.sock(), ErrReason::no_space));
    }

    Hmac digest(ctx_.key.data(), ctx_.key.size());
    SignedText prefix;
    digest.feed(
        prefix.data_prefix(offer_.request, offer_.size_text, offer_.mtime_text, offer_.name_hex));
    // Declared after the digest: the pipe drains and stops before the digest goes away.
    DigestPipe pipe(digest, kTransferPiece,
                    /*want_helper=*/offer_.size > static_cast<std::int64_t>(kTransferPiece));
    if (!pipe.ok()) return interrupted();
    status_upload_begin(ctx_.status, offer_.cleaned, offer_.size, held_);
    if (!digest_held(pipe)) {
      pipe.drain();
      return write_error_.ok() ? interrupted() : reply_write_failed();
    }
    const std::string send = send_line(counted_);
    if (!send_all(ctx_.sock(), send.data(), send.size()) || !receive_rest(pipe)) {
      pipe.drain();
      return write_error_.err == Err::no_space ? reply_disk_full() : interrupted();
    }
    return verify_and_place(pipe);
  }

 private:
  // Whose uploads may take this one's partial file over: the same phone's.
  std::string phone_key() const {
    std::string key = ctx_.phone_name;
    key += '\n';
    key.append(ctx_.phone_id);
    return key;
  }

  // A silent upload of the same phone on another session is asked to let the file go
  // first. A folder taken as made may have been removed since: then the folders are made
  // again and the open tried once more.
  bool open_partial() {
    hold_ = PartialHold::take(paths_.partial_path, phone_key(), kTakeoverWaitMs);
    if (!file_.open(paths_.partial_path, open_status_)) {
      if (open_status_.err != Err::not_found || !paths_.assumed) return false;
      open_status_ = remake_upload_dirs(ctx_, paths_);
      if (!open_status_.ok() || !file_.open(paths_.partial_path, open_status_)) return false;
    }
    hold_.claim();
    hold_.note_activity(platform().sys->sys_tick_ms());
    return true;
  }

  // Asked before every receive of the upload. Ends the receive once a newer offer of the
  // phone asked for the file (within kUploadPollMs), or after the session's time-out
  // without a byte, as the socket's own time-out would; an upload that waits kStallAfterMs
  // keeps only kStalledLead of its reservation.
  bool before_receive(Socket s) noexcept {
    const Platform& p = platform();
    const std::uint64_t since = p.sys->sys_tick_ms();
    for (;;) {
      if (hold_.give_up_asked()) return false;
      const std::uint64_t quiet = p.sys->sys_tick_ms() - since;
      if (quiet >= kStallAfterMs && room_) room_->stall(kStalledLead);
      if (quiet >= static_cast<std::uint64_t>(kSessionTimeoutMs)) return false;
      std::array<Socket, 1> socks{s};
      std::array<bool, 1> ready{};
      // A failed wait is left to the receive, which then reports what is wrong.
      if (p.net->net_wait_readable(std::span<const Socket>(socks), kUploadPollMs,
                                   std::span<bool>(ready)) != 0) {
        return true;
      }
    }
  }

  class Guard final : public ReceiveGuard {
   public:
    explicit Guard(Upload& up) : up_(up) {}
    bool before_receive(Socket s) noexcept override { return up_.before_receive(s); }

   private:
    Upload& up_;
  };

  // Partial files beyond their phone's share make room for more bytes than free can take
  // beside the margin and the other uploads; true when any went.
  bool make_room(std::int64_t free, std::int64_t more) {
    const std::int64_t room = free - kSpaceMargin - SpaceReservation::outstanding();
    try {
      return reclaim_partials(ctx_.folders.folder, room, more - room + 1) > 0;
    } catch (const std::bad_alloc&) {
      return false;  // no memory to list them: refused as if there were none
    }
  }

  // A stalled upload moves again: it reserves all it still expects once more, with room
  // made as for a new upload; false when that no longer fits.
  bool regain_room() {
    const std::optional<std::int64_t> free = platform().fs->fs_free_space(paths_.partial_dir);
    if (room_->resume(free, kSpaceMargin)) return true;
    return make_room(*free, room_->unreserved()) &&
           room_->resume(platform().fs->fs_free_space(paths_.partial_dir), kSpaceMargin);
  }

  UploadEnd reply_open_failed() { return reply_cannot_write(paths_.partial_dir); }

  // The partial file cannot be opened in dir, or a folder made for the upload cannot be made
  // durable there (open_status_ says why).
  UploadEnd reply_cannot_write(const std::string& dir) {
    log_event("%s: cannot write in %s (%s)", ctx_.phone_name.c_str(), dir.c_str(),
              platform().sys->sys_error_text(open_status_.code).c_str());
    return reply_sent(send_reply(ctx_.sock(), open_status_.err == Err::sharing
                                                  ? ErrReason::already_receiving
                                                  : ErrReason::cannot_write));
  }

  // What the partial file already holds of this offer; a file longer than the offer is
  // emptied, since it cannot be the start of it. False when emptying it failed.
  bool keep_held(std::int64_t size) {
    held_ = size;
    if (offer_.size < size) {
      write_error_ = platform().fs->fs_truncate(file_.handle(), 0);
      if (!write_error_.ok()) return false;
      held_ = 0;
    }
    on_disk_ = held_;
    return true;
  }

  // Reserves the bytes still to come, unless the free space is known and they, the margin
  // and what the other uploads still expect do not fit. A partial file that holds the whole
  // file needs nothing: finishing it adds no byte to the disk.
  bool reserve_room() {
    const std::int64_t to_come = offer_.size - held_;
    const std::optional<std::int64_t> free =
        to_come > 0 ? platform().fs->fs_free_space(paths_.partial_dir) : std::nullopt;
    room_ = SpaceReservation::take(free, to_come, kSpaceMargin);
    if (!room_ && make_room(*free, to_come)) {
      room_ = SpaceReservation::take(platform().fs->fs_free_space(paths_.partial_dir), to_come,
                                     kSpaceMargin);
    }
    return room_.has_value();
  }

  // Reads the held bytes back into the digest; false when they cannot all be read (or the
  // position cannot be set, which is a failed write).
  bool digest_held(DigestPipe& pipe) {
    Fs& fs = *platform().fs;
    // Opened or emptied, the file stands at 0 already.
    if (held_ > 0) {
      write_error_ = fs.fs_seek(file_.handle(), 0);
      if (!write_error_.ok()) return false;
    }
    while (counted_ < held_) {
      if (hold_.give_up_asked()) return false;
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(held_ - counted_, static_cast<std::int64_t>(kTransferPiece)));
      const IoResult r = fs.fs_read(file_.handle(), pipe.buffer(), want);
      if (!r.status.ok() || r.bytes == 0) return false;
      pipe.submit(r.bytes);
      counted_ += static_cast<std::int64_t>(r.bytes);
    }
    return true;
  }

  // Receives the bytes after the held ones, writes and digests them; false when the phone
  // stops early or a write fails (write_error_ then says why).
  bool receive_rest(DigestPipe& pipe) {
    Fs& fs = *platform().fs;
    std::int64_t written_back = counted_;
    taken_ = counted_;
    while (counted_ < offer_.size) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
          offer_.size - counted_, static_cast<std::int64_t>(kTransferPiece)));
      unsigned char* piece = pipe.buffer();
      // A piece is filled before it is written: one write and one hand-over per piece rather
      // than per receive. What arrived before the peer stopped is still written.
      // Asked to let the file go, it takes nothing more from the phone, and writes what it
      // took before it closes the file for the newer offer.
      std::size_t n = 0;
      bool broken = false;
      while (n < want) {
        const long got = hold_.give_up_asked() ? -1 : ctx_.in.read_some(piece + n, want - n);
        if (got <= 0) {
          broken = true;
          break;
        }
        n += static_cast<std::size_t>(got);
        hold_.note_activity(platform().sys->sys_tick_ms());
      }
      taken_ += static_cast<std::int64_t>(n);
      if (n > 0) {
        // A whole piece after a stall: the upload moves again and needs its room back.
        if (!broken && room_ && room_->stalled() && !regain_room()) {
          write_error_ = Status{Err::no_space, 0};
          return false;
        }
        std::size_t stored = 0;
        write_error_ = write_all(file_.handle(), piece, n, stored);
        on_disk_ += static_cast<std::int64_t>(stored);
        if (room_) room_->consumed(static_cast<std::int64_t>(stored));
        if (!write_error_.ok()) {
          log_event("%s: write failed (%s)", ctx_.phone_name.c_str(),
                    platform().sys->sys_error_text(write_error_.code).c_str());
          return false;
        }
        pipe.submit(n);
        counted_ += static_cast<std::int64_t>(n);
        if (ctx_.status) ctx_.status->upload_progress(counted_);
        // Let the disk start on what has arrived, so the one flush after the check does not
        // have to write the whole file then.
        if (counted_ - written_back >= kWritebackStep) {
          fs.fs_start_writeback(file_.handle(), written_back, counted_ - written_back);
          written_back = counted_;
        }
      }
      if (broken) return false;
    }
    return true;
  }

  // The disk filled during the transfer. The phone is still sending and reads no reply
  // before its digest line, so the rest is taken and dropped, and then the reply says why.
  // The partial file keeps what was written, for the next offer.
  UploadEnd reply_disk_full() {
    close_partial();
    unsigned char sink[16384];
    while (taken_ < offer_.size) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(offer_.size - taken_, static_cast<std::int64_t>(sizeof sink)));
      const long got = ctx_.in.read_some(sink, want);
      if (got <= 0) return interrupted();
      taken_ += got;
    }
    std::string line;
    if (!recv_line(ctx_.in, line, kDigestLineCapacity)) return interrupted();
    return reply_sent(send_reply(ctx_.sock(), ErrReason::no_space));
  }

  // A write to the partial file other than the transfer's (its truncation, its position,
  // its flush) failed before the reply: the file is kept as it is, nothing is placed, and
  // the phone is told, so its next offer resumes from what the file holds.
  UploadEnd reply_write_failed() {
    log_event("%s: write failed (%s)", ctx_.phone_name.c_str(),
              platform().sys->sys_error_text(write_error_.code).c_str());
    close_partial();
    return reply_sent(send_reply(ctx_.sock(), write_error_.err == Err::no_space
                                                  ? ErrReason::no_space
                                                  : ErrReason::cannot_write));
  }

  // Reads the phone's digest line and compares it with ours: a damaged file is deleted, a
  // good one gets its time, is flushed and closed, and goes to place_file.
  UploadEnd verify_and_place(DigestPipe& pipe) {
    Fs& fs = *platform().fs;
    std::string line;
    const bool got_line = recv_line(ctx_.in, line, kDigestLineCapacity);
    // Nothing more arrives: the page stops showing it before the phone hears the outcome.
    status_upload_end(ctx_.status);
    const Digest mine = pipe.finish();
    if (!got_line) return interrupted();

    const std::string expected = to_hex(mine.data(), mine.size());
    if (!hex64_equal(line.c_str(), expected.c_str())) {
      file_.close();
      fs.fs_remove(paths_.partial_path);
      log_event("%s: %s arrived damaged or changed while sending, discarded",
                ctx_.phone_name.c_str(), offer_.cleaned.c_str());
      return reply_sent(send_reply(ctx_.sock(), ErrReason::check_failed));
    }

    if (offer_.mtime > 0 && offer_.mtime <= kMaxFileTimeSeconds) {
      fs.fs_set_mtime(file_.handle(), offer_.mtime);
    }
    // Only bytes that reached the disk may be confirmed to the phone.
    write_error_ = fs.fs_flush(file_.handle());
    if (!write_error_.ok()) return reply_write_failed();
    // Read while the file is still held, so the date comes from the bytes just verified.
    std::optional<CivilTime> month;
    if (month_at_placement(ctx_.folders)) month = placement_month();
    file_.close();
    room_.reset();
    std::string dest_dir = paths_.dest_dir;
    bool assumed = paths_.assumed;
    if (month) {
      // Made as the upload makes its folders: durable before anything is moved into it.
      dest_dir += month_folder(*month, ctx_.folders.month_layout);
      Status made;
      if (!ctx_.dirs.ensure(dest_dir, made)) assumed = true;
      if (!made.ok()) {
        open_status_ = made;
        return reply_cannot_write(dest_dir);
      }
    }
    return place_file(ctx_, offer_, dest_dir, paths_.partial_path, pipe.scratch(), assumed);
  }

  // The month of the capture date the file records or its name gives, else of its mtime;
  // nothing when none converts (the file then goes to the phone folder, as by mtime).
  std::optional<CivilTime> placement_month() {
    Sys& sys = *platform().sys;
    const std::optional<CaptureDate> taken = read_capture_date(file_.handle());
    if (std::optional<CivilTime> t = filing_month(taken, offer_.cleaned, sys.sys_unix_now()))
      return t;
    return sys.sys_local_time(offer_.mtime);
  }

  // The transfer broke off: the partial file keeps what it holds for the next offer.
  UploadEnd interrupted() {
    close_partial();
    log_event("%s: %s interrupted at %lld of %lld bytes, will continue next time",
              ctx_.phone_name.c_str(), offer_.cleaned.c_str(), static_cast<long long>(counted_),
              static_cast<long long>(offer_.size));
    return UploadEnd::end_session;
  }

  // Closes the partial file and, when it holds nothing, removes it: an offer that ends
  // before its first byte leaves nothing behind. (An upload elsewhere that opened it
  // meanwhile holds it, and the removal then fails.) Then a newer offer may have the file.
  void close_partial() {
    file_.close();
    room_.reset();
    if (on_disk_ == 0) platform().fs->fs_remove(paths_.partial_path);
    hold_.release();
  }

  IntakeContext& ctx_;
  const FileOffer& offer_;
  const UploadPaths& paths_;
  Guard guard_;
  // Before the file: the handle is closed before the hold goes, also on the way out.
  PartialHold hold_;
  PartialFile file_;
  Status open_status_;
  Status write_error_;  // the failed write, truncation, seek or flush
  std::optional<SpaceReservation> room_;
  std::int64_t held_ = 0;      // bytes of the file the partial file held at the start
  std::int64_t on_disk_ = -1;  // bytes the partial file holds; -1 before it is known
  std::int64_t counted_ = 0;   // bytes in the digest so far
  std::int64_t taken_ = 0;     // bytes of the file taken from the connection, counted_ on
};

}  // namespace

UploadOutcome receive_upload(IntakeContext& ctx, const FileOffer& offer) {
  if (ctx.folders.folder.empty()) return {UploadEnd::replied, ErrReason::no_folder};
  const UploadPaths paths = make_upload_dirs(ctx, offer);
  const UploadEnd end = Upload(ctx, offer, paths).run();
  status_upload_end(ctx.status);
  return {end, std::nullopt};
}

}  // namespace qn
