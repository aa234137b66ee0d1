#include "media/exif.h"

namespace qn {

std::optional<ExifPlace> png_exif(BoundedReader& r) noexcept {
  std::int64_t pos = 8;
  for (int i = 0; i < kPngChunksMax && pos < kExifHeadBytes; ++i) {
    std::uint64_t len = 0;
    char type[4];
    if (!r.number(pos, 4, true, len) || !r.read(pos + 4, type, 4)) return std::nullopt;
    if (len > 0x7FFFFFFF || pos + 12 + static_cast<std::int64_t>(len) > r.size()) {
      return std::nullopt;
    }
    if (std::memcmp(type, "eXIf", 4) == 0) {
      return skip_exif_lead(r, pos + 8, static_cast<std::int64_t>(len));
    }
    if (std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    pos += 12 + static_cast<std::int64_t>(len);
  }
  return std::nullopt;
}

std::optional<ExifPlace> find_exif(ByteSource& src) noexcept {
  BoundedReader r(src);
  // The first block that starts as a TIFF structure does; what lies behind its header is
  // for the caller to check.
  auto visit = [&](ExifPlace p) -> std::optional<ExifPlace> {
    unsigned char h[4];
    if (p.length < 8 || !r.read(p.offset, h, 4) || !tiff_big_endian(h)) return std::nullopt;
    return p;
  };
  auto movie = [](const Box&) -> std::optional<ExifPlace> { return std::nullopt; };
  return exif_walk(r, visit, movie);
}

}  // namespace qn
