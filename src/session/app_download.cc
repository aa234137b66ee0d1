#include "session/app_download.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/dirs.h"
#include "platform/platform.h"

namespace qn {

void serve_app_download(LineReader& in) {
  const Socket s = in.socket();
  std::string line;
  // The request is read only so that the browser has finished sending; its content makes
  // no difference. An over-long request line just lets the header reading start inside it.
  recv_line(in, line, kLineCapacity);
  while (recv_line(in, line, kLineCapacity) && line.c_str()[0] != '\0') {
  }

  const Platform& p = platform();
  const std::string path = host_dirs().program_dir + p.sys->sys_path_separator() + "sendling.apk";
  File f = p.fs->fs_open_read(path);
  // The true 64-bit size, also for packages of 2 GiB and more. A package whose size cannot
  // be read cannot be announced truthfully, so it is served like a missing one.
  const std::optional<std::int64_t> known = f.valid() ? p.fs->fs_size(f) : std::nullopt;
  if (!known) {
    p.fs->fs_close(f);
    send_fmt(s, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const long long size = *known;
  p.fs->fs_seek(f, 0);
  send_fmt(s,
           "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
           "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
           "Content-Length: %lld\r\nConnection: close\r\n\r\n",
           size);
  unsigned char piece[kDownloadPiece];
  for (;;) {
    IoResult r = p.fs->fs_read(f, piece, sizeof piece);
    if (r.bytes == 0 || !send_all(s, piece, r.bytes)) break;
  }
  p.fs->fs_close(f);
}

}  // namespace qn
