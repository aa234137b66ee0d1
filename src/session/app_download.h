// The phone app's package, "sendling.apk" from the program directory, served over HTTP/1.0.
#pragma once

#include <memory>

#include "session/admission.h"
#include "wire/line_transport.h"

namespace qn {

constexpr std::size_t kDownloadPiece = 16 * 1024;

enum class DownloadEnd { done, stalled, evicted, too_many };

// Reads and ignores the request line and headers (up to the stranger's deadline, which the
// reader's guard keeps), then sends the package or a 404. From the response on the
// download keeps its slot (when it has one) as long as it moves: a send that waits
// kDownloadStallMs ends it as stalled. An address with kDownloadsPerAddress downloads
// going gets no answer at all (too_many): the connection just ends.
DownloadEnd serve_app_download(LineReader& in, const std::shared_ptr<Slot>& slot);

}  // namespace qn
