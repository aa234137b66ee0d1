#include "media/capture_date.h"

#include <algorithm>
#include <limits>

#include "base/civil_date.h"
#include "media/exif.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01, both UTC.
constexpr std::int64_t kMovieEpoch = 2082844800;

bool digits(const char* s, int n, int& v) {
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY:MM:DD HH:MM:SS" as Exif writes it (a few writers use '-' in the date or 'T' before
// the time). A clock never set writes blanks or zeros: no date.
std::optional<CivilTime> parse_exif_time(const char* s, std::size_t n) {
  if (n < 19) return std::nullopt;
  CivilTime t;
  const bool date_sep = (s[4] == ':' && s[7] == ':') || (s[4] == '-' && s[7] == '-');
  if (!date_sep || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(s, 4, t.year) || !digits(s + 5, 2, t.month) || !digits(s + 8, 2, t.day) ||
      !digits(s + 11, 2, t.hour) || !digits(s + 14, 2, t.minute) || !digits(s + 17, 2, t.second)) {
    return std::nullopt;
  }
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  return t;
}

// "+HH:MM" or "-HH:MM" in minutes east of UTC.
std::optional<int> parse_exif_offset(const char* s, std::size_t n) {
  int h = 0, m = 0;
  if (n < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !digits(s + 1, 2, h) ||
      !digits(s + 4, 2, m) || h > 23 || m > 59) {
    return std::nullopt;
  }
  return (s[0] == '-' ? -1 : 1) * (h * 60 + m);
}

CaptureDate exif_date(const CivilTime& t, std::optional<int> offset_minutes) {
  CaptureDate d;
  d.written = t;
  if (offset_minutes) {
    d.utc = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
            t.second - std::int64_t{*offset_minutes} * 60;
  }
  return d;
}

// The Exif times of one TIFF structure: DateTimeOriginal and its offset from the Exif IFD,
// else DateTime and its offset from IFD0.
class ExifTimes {
 public:
  ExifTimes(BoundedReader& r, const ExifPlace& p) : t_(r, p.offset, p.length) {}

  std::optional<CaptureDate> date() {
    if (!t_.open()) return std::nullopt;
    std::uint64_t ifd0 = 0;
    if (!t_.first_ifd(ifd0)) return std::nullopt;
    std::optional<std::uint64_t> exif_ifd;
    scan_ifd(ifd0, &exif_ifd);
    // The Exif IFD is the only one followed, and never the one just read: no IFD, however
    // the offsets point, is visited twice.
    if (exif_ifd && *exif_ifd != ifd0) scan_ifd(*exif_ifd, nullptr);
    if (original_) return exif_date(*original_, original_offset_);
    if (plain_) return exif_date(*plain_, plain_offset_);
    return std::nullopt;
  }

 private:
  void scan_ifd(std::uint64_t off, std::optional<std::uint64_t>* exif_ifd) {
    std::uint64_t count = 0;
    if (!t_.number(off, 2, count) || !t_.within(off + 2, count * 12)) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t e = TiffReader::entry_at(off, i);
      std::uint64_t tag = 0;
      if (!t_.entry_tag(e, tag)) return;
      char text[32];
      switch (tag) {
        case 0x0132: set_time(plain_, text, t_.entry_ascii(e, text, sizeof text)); break;
        case 0x9003: set_time(original_, text, t_.entry_ascii(e, text, sizeof text)); break;
        case 0x9010: set_offset(plain_offset_, text, t_.entry_ascii(e, text, sizeof text)); break;
        case 0x9011:
          set_offset(original_offset_, text, t_.entry_ascii(e, text, sizeof text));
          break;
        case 0x8769:
          if (exif_ifd) {
            std::uint64_t at = 0;
            if (t_.number(e + 8, 4, at)) *exif_ifd = at;
          }
          break;
        default: break;
      }
    }
  }

  static void set_time(std::optional<CivilTime>& t, const char* s, std::size_t n) {
    if (!t) t = parse_exif_time(s, n);
  }
  static void set_offset(std::optional<int>& o, const char* s, std::size_t n) {
    if (!o) o = parse_exif_offset(s, n);
  }

  TiffReader t_;
  std::optional<CivilTime> original_, plain_;  // DateTimeOriginal, DateTime
  std::optional<int> original_offset_, plain_offset_;
};

// The creation time of a movie header (mvhd), UTC seconds since 1904.
std::optional<CaptureDate> movie_date(BoundedReader& r, const Box& moov) {
  static const char* const kWanted[] = {"mvhd"};
  std::optional<Box> found[1];
  find_children(r, moov.payload, moov.end, kWanted, found);
  if (!found[0]) return std::nullopt;
  const Box& mvhd = *found[0];
  std::uint64_t version = 0, created = 0;
  if (mvhd.end - mvhd.payload < 4 || !r.number(mvhd.payload, 1, true, version)) {
    return std::nullopt;
  }
  const std::size_t width = version == 1 ? 8 : 4;
  if (mvhd.payload + 4 + static_cast<std::int64_t>(width) > mvhd.end ||
      !r.number(mvhd.payload + 4, width, true, created)) {
    return std::nullopt;
  }
  // 0 is a clock never set; anything up to 1970 is no better.
  if (created <= static_cast<std::uint64_t>(kMovieEpoch) ||
      created > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  CaptureDate d;
  d.utc = static_cast<std::int64_t>(created) - kMovieEpoch;
  return d;
}

}  // namespace

std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept {
  BoundedReader r(src);
  auto visit = [&](ExifPlace p) { return ExifTimes(r, p).date(); };
  auto movie = [&](const Box& moov) { return movie_date(r, moov); };
  return exif_walk(r, visit, movie);
}

std::optional<CaptureDate> read_capture_date(File f) noexcept {
  FileSource src(f);
  return read_capture_date(src);
}

std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept {
  if (date.utc) {
    if (std::optional<CivilTime> t = platform().sys->sys_local_time(*date.utc)) return t;
  }
  return date.written;
}

}  // namespace qn
