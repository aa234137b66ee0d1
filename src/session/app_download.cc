#include "session/app_download.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "board/board.h"
#include "platform/platform.h"

namespace qn {

namespace {

enum class Sent { whole, stalled, evicted, broken };

// Sends all of data at the pace DownloadPace keeps. Each send may wait until the download
// would be cut (its time-out is set to that before each), so a send that times out is the
// end; one that fails sooner means the browser left. A slot given to a waiting connection
// ends the download before its next send.
Sent send_paced(Socket s, const void* data, std::size_t n, DownloadPace& pace, const Slot* slot) {
  const Platform& p = platform();
  const auto* at = static_cast<const char*>(data);
  while (n > 0) {
    if (slot && slot->evicted.load()) return Sent::evicted;
    const std::uint64_t now = p.sys->sys_tick_ms();
    const std::uint64_t cut = pace.cut_at();
    if (now >= cut) return Sent::stalled;
    p.net->net_set_timeouts(s, static_cast<int>(std::min<std::uint64_t>(cut - now, 3600000)));
    const long sent = p.net->net_send(s, at, n);
    const std::uint64_t after = p.sys->sys_tick_ms();
    if (sent <= 0) return after + 500 >= cut ? Sent::stalled : Sent::broken;
    pace.took(after, static_cast<std::uint64_t>(sent));
    at += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return Sent::whole;
}

DownloadEnd end_of(Sent sent) {
  switch (sent) {
    case Sent::stalled: return DownloadEnd::stalled;
    case Sent::evicted: return DownloadEnd::evicted;
    case Sent::whole:
    case Sent::broken: break;
  }
  return DownloadEnd::done;
}

}  // namespace

DownloadEnd serve_app_download(LineReader& in, Admission& gate, const std::shared_ptr<Slot>& slot,
                               Board& board) {
  const Socket s = in.socket();
  std::string line;
  // The request is read only so that the browser has finished sending; its content makes
  // no difference. An over-long request line just lets the header reading start inside it.
  recv_line(in, line, kLineCapacity);
  while (recv_line(in, line, kLineCapacity) && line.c_str()[0] != '\0') {
  }
  switch (gate.start_download(slot)) {
    case DownloadStart::serve: break;
    case DownloadStart::evicted: return DownloadEnd::evicted;
    case DownloadStart::too_many:
      status_note_refusal(board, slot->peer, "too many downloads");
      return DownloadEnd::too_many;
  }

  const Platform& p = platform();
  const std::string path = host_dirs().program_dir + p.sys->sys_path_separator() + "sendling.apk";
  File f = p.fs->fs_open_read(path);
  p.net->net_set_send_buffer(s, kDownloadSendBuffer);
  DownloadPace pace(p.sys->sys_tick_ms());
  // The true 64-bit size, also for packages of 2 GiB and more. A package whose size cannot
  // be read cannot be announced truthfully, so it is served like a missing one.
  const std::optional<std::int64_t> known = f.valid() ? p.fs->fs_size(f) : std::nullopt;
  std::string head;
  if (!known) {
    p.fs->fs_close(f);
    append_fmt(head, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return end_of(send_paced(s, head.data(), head.size(), pace, slot.get()));
  }
  const long long size = *known;
  p.fs->fs_seek(f, 0);
  append_fmt(head,
             "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
             "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
             "Content-Length: %lld\r\nConnection: close\r\n\r\n",
             size);
  Sent sent = send_paced(s, head.data(), head.size(), pace, slot.get());
  unsigned char piece[kDownloadPiece];
  while (sent == Sent::whole) {
    IoResult r = p.fs->fs_read(f, piece, sizeof piece);
    if (r.bytes == 0) break;
    sent = send_paced(s, piece, r.bytes, pace, slot.get());
  }
  p.fs->fs_close(f);
  return end_of(sent);
}

void DownloadPace::drop_oldest() noexcept {
  first_ = (first_ + 1) % kMarks;
  --count_;
}

void DownloadPace::took(std::uint64_t now_ms, std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  total_ += bytes;
  if (count_ > 0 && now_ms < newest_from_ + 1000) {
    mark(count_ - 1) = {now_ms, total_};
  } else {
    if (count_ == kMarks) drop_oldest();
    mark(count_++) = {now_ms, total_};
    newest_from_ = now_ms;
  }
  // A mark is needed while the one after it is still within the window.
  while (count_ >= 2 && mark(1).at + kDownloadFloorWindowMs <= now_ms) drop_oldest();
}

std::uint64_t DownloadPace::due(std::uint64_t window_ms, std::uint64_t floor) const noexcept {
  if (total_ < floor) return start_ms_;
  // With nothing more taken, the window holds too little once the first mark that keeps
  // it at the floor or above has left it.
  for (std::size_t i = 0; i < count_; ++i) {
    const Mark& m = mark(i);
    if (m.total > total_ - floor) return m.at + window_ms;
  }
  return start_ms_;
}

std::uint64_t DownloadPace::cut_at() const noexcept {
  const std::uint64_t stalled =
      std::max(start_ms_ + kDownloadStallMs, due(kDownloadStallMs, kDownloadPiece));
  return std::max(stalled, due(kDownloadFloorWindowMs, kDownloadFloorBytes));
}

}  // namespace qn
