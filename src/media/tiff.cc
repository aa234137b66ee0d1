/*
 * Reads TIFF headers and directory entries through a BoundedReader. open takes the byte order from
 * the header, so it comes before any entry is read. The entry readers check type and count before
 * touching the value.
 */
#include "media/tiff.h"

#include <algorithm>
#include <cstring>

namespace qn {

std::optional<bool> tiff_big_endian(const unsigned char (&h)[4]) noexcept {
  if (std::memcmp(h, "II*\0", 4) == 0) return false;
  if (std::memcmp(h, "MM\0*", 4) == 0) return true;
  return std::nullopt;
}

ExifPlace skip_exif_lead(BoundedReader& r, std::int64_t at, std::int64_t len) noexcept {
  unsigned char lead[6];
  if (len >= 6 && r.read(at, lead, 6) && std::memcmp(lead, "Exif\0\0", 6) == 0) {
    at += 6;
    len -= 6;
  }
  return ExifPlace{at, len};
}

TiffReader::TiffReader(BoundedReader& r, std::int64_t base, std::int64_t len) noexcept
    : r_(r), base_(base), len_(std::max<std::int64_t>(0, std::min(len, r.size() - base))) {}

bool TiffReader::open() noexcept {
  unsigned char h[4];
  if (!read(0, h, 4)) return false;
  const std::optional<bool> big = tiff_big_endian(h);
  if (!big) return false;
  big_ = *big;
  return true;
}

bool TiffReader::entry_scalar(std::uint64_t e, std::uint64_t& v) noexcept {
  std::uint64_t type = 0, count = 0;
  if (!number(e + 2, 2, type) || !number(e + 4, 4, count) || count != 1) return false;
  // A SHORT fills only the first two value bytes; reading four would turn a big-endian 6 into
  // 0x00060000.
  if (type == 3) return number(e + 8, 2, v);
  if (type == 4) return number(e + 8, 4, v);
  return false;
}

std::size_t TiffReader::entry_ascii(std::uint64_t e, char* out, std::size_t cap) noexcept {
  std::uint64_t type = 0, count = 0;
  if (!number(e + 2, 2, type) || !number(e + 4, 4, count) || type != 2 || count == 0) return 0;
  std::uint64_t at = e + 8;
  // Up to 4 bytes of text stand in the entry itself; for more, that field holds the text's offset.
  if (count > 4 && !number(e + 8, 4, at)) return 0;
  // Text beyond cap is cut, and no NUL is added.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
  return read(at, out, n) ? n : 0;
}

}  // namespace qn
