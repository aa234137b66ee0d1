#include "session/app_download.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "board/board.h"
#include "platform/platform.h"

namespace qn {

namespace {

enum class Sent { whole, stalled, broken };

// Sends all of data, where each whole piece must go within kDownloadStallMs: a browser
// that takes only a trickle (or nothing) for that long has stopped. The send time-out is
// set to what is left before each send.
Sent send_within(Socket s, const void* data, std::size_t n) {
  const Platform& p = platform();
  const auto* at = static_cast<const char*>(data);
  const std::uint64_t deadline = p.sys->sys_tick_ms() + kDownloadStallMs;
  while (n > 0) {
    const std::uint64_t now = p.sys->sys_tick_ms();
    if (now >= deadline) return Sent::stalled;
    p.net->net_set_timeouts(s, static_cast<int>(deadline - now));
    const long sent = p.net->net_send(s, at, n);
    // A send that fails at the deadline timed out; one that fails sooner, the browser left.
    if (sent <= 0) return p.sys->sys_tick_ms() + 500 >= deadline ? Sent::stalled : Sent::broken;
    at += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return Sent::whole;
}

}  // namespace

DownloadEnd serve_app_download(LineReader& in, const std::shared_ptr<Slot>& slot) {
  const Socket s = in.socket();
  std::string line;
  // The request is read only so that the browser has finished sending; its content makes
  // no difference. An over-long request line just lets the header reading start inside it.
  recv_line(in, line, kLineCapacity);
  while (recv_line(in, line, kLineCapacity) && line.c_str()[0] != '\0') {
  }
  switch (admission().start_download(slot)) {
    case DownloadStart::serve: break;
    case DownloadStart::evicted: return DownloadEnd::evicted;
    case DownloadStart::too_many:
      status_note_refusal(slot->peer, "too many downloads");
      return DownloadEnd::too_many;
  }

  const Platform& p = platform();
  const std::string path = host_dirs().program_dir + p.sys->sys_path_separator() + "sendling.apk";
  File f = p.fs->fs_open_read(path);
  // The true 64-bit size, also for packages of 2 GiB and more. A package whose size cannot
  // be read cannot be announced truthfully, so it is served like a missing one.
  const std::optional<std::int64_t> known = f.valid() ? p.fs->fs_size(f) : std::nullopt;
  std::string head;
  if (!known) {
    p.fs->fs_close(f);
    append_fmt(head, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return send_within(s, head.data(), head.size()) == Sent::stalled ? DownloadEnd::stalled
                                                                     : DownloadEnd::done;
  }
  const long long size = *known;
  p.fs->fs_seek(f, 0);
  append_fmt(head,
             "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
             "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
             "Content-Length: %lld\r\nConnection: close\r\n\r\n",
             size);
  Sent sent = send_within(s, head.data(), head.size());
  unsigned char piece[kDownloadPiece];
  while (sent == Sent::whole) {
    IoResult r = p.fs->fs_read(f, piece, sizeof piece);
    if (r.bytes == 0) break;
    sent = send_within(s, piece, r.bytes);
  }
  p.fs->fs_close(f);
  return sent == Sent::stalled ? DownloadEnd::stalled : DownloadEnd::done;
}

}  // namespace qn
