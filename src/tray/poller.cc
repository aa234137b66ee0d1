/*
 * Turns one poll's answer into the icon's new state and the notices due, measured against the
 * state kept from the poll before.
 */
#include "tray/poller.h"

namespace qn {

TrayUpdate TrayModel::take(const std::optional<std::string>& answer, std::uint64_t now_ms) {
  std::optional<ServiceStatus> read;
  if (answer) read = read_status_json(*answer);
  TrayUpdate u;
  u.status = read ? *read : ServiceStatus{};
  // The batcher gets read, not u.status: a default status would count as first sight of the
  // service, and its old saves would be announced later.
  u.notices = batcher_.feed(read, now_ms);
  std::string tooltip = tray_tooltip(u.status);
  u.look_changed = u.status.mode != status_.mode || tooltip != tooltip_;
  tooltip_ = std::move(tooltip);
  status_ = u.status;
  return u;
}

}  // namespace qn
