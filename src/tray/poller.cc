/*
 * Turns one poll's answer into what the tray has to show, by comparing it with the status and
 * tooltip kept from the poll before.
 */
#include "tray/poller.h"

#include <algorithm>

namespace qn {

TrayUpdate TrayModel::take(const std::optional<std::string>& answer, std::uint64_t now_ms) {
  std::optional<ServiceStatus> read;
  if (answer) read = read_status_json(*answer);
  TrayUpdate u;
  u.status = read ? *read : ServiceStatus{};
  u.notices = batcher_.feed(read, now_ms);
  // Needs the old status_, so it runs before the assignment below. A poll without an answer leaves
  // no hints there, so a hint is told again once the page returns.
  const std::vector<std::string> before = public_network_notices(status_);
  for (std::string& text : public_network_notices(u.status)) {
    if (std::find(before.begin(), before.end(), text) == before.end()) {
      u.public_notices.push_back(std::move(text));
    }
  }
  std::string tooltip = tray_tooltip(u.status);
  u.look_changed = u.status.mode != status_.mode || tooltip != tooltip_;
  tooltip_ = std::move(tooltip);
  status_ = u.status;
  return u;
}

}  // namespace qn
