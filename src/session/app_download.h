// The phone app's package, "sendling.apk" from the program directory, served over HTTP/1.0.
#pragma once

#include "session/line_transport.h"

namespace qn {

constexpr std::size_t kDownloadPiece = 16 * 1024;

// Reads and ignores the request line and headers, then sends the package or a 404.
void serve_app_download(LineReader& in);

}  // namespace qn
