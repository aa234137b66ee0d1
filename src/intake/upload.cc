#include "intake/upload.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "config/utf.h"
#include "host/event_log.h"
#include "intake/placement.h"
#include "platform/platform.h"
#include "session/digest.h"
#include "session/line_transport.h"

namespace qn {
namespace {

// The transfer buffers double as placement's two comparison blocks.
static_assert(kTransferPiece >= 2 * kCompareBlock);

constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;

// Feeds the data digest from a ring of transfer buffers: while a helper thread digests the
// pieces already written, the session thread receives and writes the next ones. Pieces are
// digested whole and in the order submitted, so the digest sees the file's bytes in file
// order. With a few pieces of slack neither thread waits for the other at every piece, which
// costs more than the digest on a loaded machine. Without a helper thread every piece is
// digested at once on the caller's.
class DigestPipe {
 public:
  static constexpr int kBuffers = 4;

  // Digest must outlive the pipe. False from ok() when the buffers cannot be had.
  DigestPipe(Hmac& digest, bool want_helper) noexcept {
    try {
      state_ = std::make_shared<State>();
      state_->digest = &digest;
      state_->buffers.reset(new unsigned char[kBuffers * kTransferPiece]);
      if (want_helper) {
        helper_ = platform().sys->sys_start_thread([st = state_] { run_helper(*st); });
      }
    } catch (const std::bad_alloc&) {
      state_.reset();
      helper_ = false;
    }
  }

  ~DigestPipe() {
    if (!state_) return;
    drain();
    if (helper_) {
      std::lock_guard lock(state_->mu);
      state_->quit = true;
      state_->wake.notify_one();
    }
  }

  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  bool ok() const noexcept { return state_ != nullptr; }

  // The buffer to fill next; no digest is pending on it.
  unsigned char* buffer() const noexcept { return state_->slot(tail_); }

  // Digests the first n bytes of buffer() and moves on to the next buffer, waiting until
  // that one is free.
  void submit(std::size_t n) noexcept {
    State& st = *state_;
    if (!helper_) {
      st.digest->feed(st.slot(tail_), n);
    } else {
      std::unique_lock lock(st.mu);
      st.length[tail_] = n;
      ++st.pending;
      if (st.pending == 1) st.wake.notify_one();
      st.done.wait(lock, [&] { return st.pending < kBuffers; });
    }
    tail_ = (tail_ + 1) % kBuffers;
  }

  // Waits until every submitted piece is in the digest.
  void drain() noexcept {
    if (!helper_) return;
    std::unique_lock lock(state_->mu);
    state_->done.wait(lock, [&] { return state_->pending == 0; });
  }

  // All buffers, once drained.
  std::span<unsigned char> scratch() noexcept {
    return {state_->buffers.get(), kBuffers * kTransferPiece};
  }

 private:
  // Shared with the helper thread, which is detached: it keeps the state alive until it has
  // seen quit, so it never touches freed memory.
  struct State {
    unsigned char* slot(int i) const { return buffers.get() + i * kTransferPiece; }

    std::mutex mu;
    std::condition_variable wake;  // pieces or quit for the helper
    std::condition_variable done;  // a piece was digested
    Hmac* digest = nullptr;
    std::unique_ptr<unsigned char[]> buffers;
    std::size_t length[kBuffers] = {};
    int pending = 0;  // submitted, not yet digested; they end just before the caller's tail
    int head = 0;     // the oldest pending piece
    bool quit = false;
  };

  static void run_helper(State& st) {
    std::unique_lock lock(st.mu);
    for (;;) {
      st.wake.wait(lock, [&] { return st.pending > 0 || st.quit; });
      if (st.pending == 0) return;
      const int i = st.head;
      lock.unlock();
      st.digest->feed(st.slot(i), st.length[i]);
      lock.lock();
      st.head = (st.head + 1) % kBuffers;
      --st.pending;
      st.done.notify_one();
    }
  }

  std::shared_ptr<State> state_;
  bool helper_ = false;
  int tail_ = 0;
};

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

  // Declared after the digest: the pipe drains and stops before the digest goes away.
  DigestPipe pipe(digest, /*want_helper=*/offer.size > static_cast<std::int64_t>(kTransferPiece));
  if (!pipe.ok()) return interrupted();
  auto stop = [&]() {
    pipe.drain();
    return interrupted();
  };

  fs.fs_seek(f, 0);
  while (counted < held) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(held - counted, static_cast<std::int64_t>(kTransferPiece)));
    const IoResult r = fs.fs_read(f, pipe.buffer(), want);
    if (!r.status.ok() || r.bytes == 0) return stop();
    pipe.submit(r.bytes);
    counted += static_cast<std::int64_t>(r.bytes);
  }

  if (!send_fmt(s.sock, "SEND %lld\n", static_cast<long long>(counted))) return stop();
  std::int64_t written_back = counted;

  while (counted < offer.size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(offer.size - counted, static_cast<std::int64_t>(kTransferPiece)));
    unsigned char* piece = pipe.buffer();
    // A piece is filled before it is written: one write and one hand-over per piece rather
    // than per receive. What arrived before the peer stopped is still written.
    std::size_t n = 0;
    bool broken = false;
    while (n < want) {
      const long got = s.in->read_some(piece + n, want - n);
      if (got <= 0) {
        broken = true;
        break;
      }
      n += static_cast<std::size_t>(got);
    }
    if (n > 0) {
      const IoResult w = fs.fs_write(f, piece, n);
      if (!w.status.ok() || w.bytes != n) {
        log_event("%s: write failed (%s)", name, sys.sys_error_text(w.status.code).c_str());
        return stop();
      }
      pipe.submit(n);
      counted += static_cast<std::int64_t>(n);
      // Let the disk start on what has arrived, so the one flush after the check does not
      // have to write the whole file then.
      if (counted - written_back >= kWritebackStep) {
        fs.fs_start_writeback(f, written_back, counted - written_back);
        written_back = counted;
      }
    }
    if (broken) return stop();
  }

  std::string line;
  const bool got_line = recv_line(*s.in, line, kDigestLineCapacity);
  pipe.drain();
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
  return place_file(s, offer, dest_dir, partial_path, pipe.scratch());
}

}  // namespace qn
