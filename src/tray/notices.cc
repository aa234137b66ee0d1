#include "tray/notices.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace qn {
namespace {

bool is_photo_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  static constexpr std::array<std::string_view, 10> kPhotos = {"jpg", "jpeg", "png", "heic", "heif",
                                                               "gif", "webp", "dng", "avif", "bmp"};
  return std::find(kPhotos.begin(), kPhotos.end(), ext) != kPhotos.end();
}

}  // namespace

std::string size_text(std::int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " bytes";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double n = static_cast<double>(bytes) / 1024.0;
  std::size_t i = 0;
  // 1023.96 would print as "1024.0": that is the next unit's 1.0.
  while (n >= 1023.95 && i + 1 < kUnits.size()) {
    n /= 1024.0;
    ++i;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", n, kUnits[i]);
  return out;
}

std::string Notice::text() const {
  std::string out = std::to_string(files);
  out += ' ';
  out += all_photos ? "photo" : "file";
  if (files != 1) out += 's';
  out += " from ";
  out += phone;
  out += ", ";
  out += size_text(bytes);
  return out;
}

void NoticeBatcher::set_enabled(bool on) {
  enabled_ = on;
  if (!on) pending_.clear();
}

std::vector<SavedFile> NoticeBatcher::new_saves(const std::vector<SavedFile>& recent) const {
  // The list is newest first and only grows at its head, so what lies before the head seen
  // last is new; with that head gone (a restarted service, a list that rolled over), all is.
  std::vector<SavedFile> out;
  for (const SavedFile& f : recent) {
    if (newest_ && f == *newest_) break;
    out.push_back(f);
  }
  return out;
}

std::vector<Notice> NoticeBatcher::feed(const std::optional<ServiceStatus>& status,
                                        std::uint64_t now_ms) {
  if (status) {
    std::vector<SavedFile> fresh = new_saves(status->recent);
    if (!status->recent.empty()) newest_ = status->recent.front();
    if (!seen_service_) {
      seen_service_ = true;
      fresh.clear();
    }
    if (!enabled_) fresh.clear();
    for (const SavedFile& f : fresh) {
      // A file the folder already held was not received anew.
      if (f.duplicate) continue;
      Pending& p = pending_[f.phone];
      if (p.notice.files == 0) {
        p.notice.phone = f.phone;
        p.first_ms = now_ms;
      }
      ++p.notice.files;
      p.notice.bytes += f.size;
      p.notice.all_photos = p.notice.all_photos && is_photo_name(f.name);
      p.last_ms = now_ms;
    }
  }

  std::vector<Notice> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    const bool busy =
        status && std::any_of(status->uploads.begin(), status->uploads.end(),
                              [&](const UploadNow& u) { return u.phone == it->first; });
    const bool quiet = !busy && now_ms - p.last_ms >= kQuietMs;
    // A phone that sends for minutes on end still hears of it once a minute.
    const bool long_batch = now_ms - p.first_ms >= kPerPhoneGapMs;
    auto shown = shown_ms_.find(it->first);
    const bool gap_kept = shown == shown_ms_.end() || now_ms - shown->second >= kPerPhoneGapMs;
    if ((quiet || long_batch) && gap_kept) {
      due.push_back(p.notice);
      shown_ms_[it->first] = now_ms;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

}  // namespace qn
