#include "media/name_date.h"

#include <iterator>

#include "base/civil_date.h"
#include "base/text.h"

namespace qn {
namespace {

// A name's start, literally (letters in any case), then its shape: Y, M, D, h, m and s stand
// for one digit of the year, month, day, hour, minute and second; any other character
// stands for itself. What follows the shape is not looked at.
struct NamePattern {
  const char* prefix;
  const char* shape;
  const char* example;  // a name of the kind, as it is made
};

constexpr NamePattern kPatterns[] = {
    {"IMG-", "YYYYMMDD-WA", "IMG-20191006-WA0002.jpg"},  // a messenger's received photo
    {"VID-", "YYYYMMDD-WA", "VID-20191006-WA0003.mp4"},
    {"IMG_", "YYYYMMDD_hhmmss", "IMG_20200827_231612.jpg"},  // most phone cameras
    {"VID_", "YYYYMMDD_hhmmss", "VID_20210715_183000.mp4"},
    {"PXL_", "YYYYMMDD_hhmmss", "PXL_20220301_101500123.jpg"},
    {"PANO_", "YYYYMMDD_hhmmss", "PANO_20180812_153012.jpg"},
    {"MVIMG_", "YYYYMMDD_hhmmss", "MVIMG_20190603_101010.jpg"},
    {"Screenshot_", "YYYYMMDD-hhmmss", "Screenshot_20230815-101500.png"},
    {"Screenshot_", "YYYYMMDD_hhmmss", "Screenshot_20230815_101500_Settings.jpg"},
    {"Screenshot_", "YYYY-MM-DD-hh-mm-ss", "Screenshot_2023-08-15-10-15-00-123_com.example.jpg"},
    {"Screenshot ", "YYYY-MM-DD at ", "Screenshot 2023-08-15 at 10.15.00.png"},
    {"Screen Shot ", "YYYY-MM-DD at ", "Screen Shot 2020-01-02 at 3.04.05 PM.png"},
    {"signal-", "YYYY-MM-DD-hhmmss", "signal-2021-03-04-101500.jpg"},
    {"photo_", "YYYY-MM-DD_hh-mm-ss", "photo_2021-03-04_10-15-00.jpg"},
    {"WhatsApp Image ", "YYYY-MM-DD at ", "WhatsApp Image 2021-03-04 at 10.15.00.jpeg"},
    {"WhatsApp Video ", "YYYY-MM-DD at ", "WhatsApp Video 2021-03-04 at 10.15.00.mp4"},
    {"", "YYYYMMDD_hhmmss", "20190706_142810.jpg"},  // cameras that name by the date alone
    {"", "YYYY-MM-DD hh.mm.ss", "2019-07-06 14.28.10.jpg"},
};

constexpr int kEarliestYear = 1990;

std::optional<CivilTime> match(std::string_view name, const NamePattern& p) {
  std::size_t at = 0;
  for (const char* c = p.prefix; *c != '\0'; ++c, ++at) {
    if (at >= name.size() || ascii_lower(name[at]) != ascii_lower(*c)) return std::nullopt;
  }
  CivilTime t;
  for (const char* c = p.shape; *c != '\0'; ++c, ++at) {
    if (at >= name.size()) return std::nullopt;
    const char n = name[at];
    int* field = nullptr;
    switch (*c) {
      case 'Y': field = &t.year; break;
      case 'M': field = &t.month; break;
      case 'D': field = &t.day; break;
      case 'h': field = &t.hour; break;
      case 'm': field = &t.minute; break;
      case 's': field = &t.second; break;
      default:
        if (ascii_lower(n) != ascii_lower(*c)) return std::nullopt;
        continue;
    }
    if (n < '0' || n > '9') return std::nullopt;
    *field = *field * 10 + (n - '0');
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::optional<CivilTime> name_date(std::string_view name, std::int64_t now) noexcept {
  // A day of slack: the name is local time wherever it was made, now is UTC.
  const std::int64_t latest_day = now / 86400 + 1;
  for (const NamePattern& p : kPatterns) {
    const std::optional<CivilTime> t = match(name, p);
    if (!t) continue;
    if (t->year < kEarliestYear || days_from_civil(t->year, t->month, t->day) > latest_day) {
      return std::nullopt;
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace qn
