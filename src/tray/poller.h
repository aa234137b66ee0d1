// The tray's state, one poll at a time: the status the icon shows and the notices due.
// The Win32 side fetches on a thread of its own and hands each answer to a TrayModel on its
// window's thread; TrayPoller does both in one call for the tests and for simple loops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/notices.h"
#include "tray/source.h"
#include "tray/status.h"

namespace qn {

// How often the tray asks the page.
constexpr int kPollIntervalMs = 1000;

struct TrayUpdate {
  ServiceStatus status;
  std::vector<Notice> notices;
  // Public networks' hints that the last answer did not hold: said once each, whether the
  // files' notices are on or off (they say why no file arrives).
  std::vector<std::string> public_notices;
  // The icon or its tooltip must be redrawn: the mode or the tooltip's text changed.
  bool look_changed = false;
};

class TrayModel {
 public:
  // One answer of the page (nothing: it did not answer, or not with a status).
  TrayUpdate take(const std::optional<std::string>& answer, std::uint64_t now_ms);

  void set_notices(bool on) { batcher_.set_enabled(on); }
  bool notices() const { return batcher_.enabled(); }
  const ServiceStatus& status() const { return status_; }

 private:
  ServiceStatus status_;
  std::string tooltip_ = tray_tooltip(ServiceStatus{});
  NoticeBatcher batcher_;
};

class TrayPoller {
 public:
  TrayPoller(StatusSource& source, TrayModel& model) : source_(source), model_(model) {}
  TrayUpdate poll(std::uint64_t now_ms) { return model_.take(source_.fetch(), now_ms); }

 private:
  StatusSource& source_;
  TrayModel& model_;
};

}  // namespace qn
