// The segments of a JPEG, walked from its start marker to its image data.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "media/reader.h"
#include "media/tiff.h"

namespace qn {

// The identifier an APP1 segment of XMP starts with, its NUL included.
constexpr char kJpegXmpId[] = "http://ns.adobe.com/xap/1.0/";
constexpr std::int64_t kJpegXmpIdSize = sizeof kJpegXmpId;  // 29, with the NUL

// Hands the TIFF structure of each APP1 Exif segment (its identifier "Exif\0", the pad byte
// behind it as the writer left it) to exif, and the packet of each APP1 XMP segment to xmp,
// in the order they stand, until one gives a result. Segments are looked for up to end and at
// most max_segments steps; each must lie wholly within the reader's bytes. The image data,
// the end marker, a byte that is no marker or a segment cut short end the walk.
template <class Exif, class Xmp>
auto jpeg_app1_blocks(BoundedReader& r, std::int64_t end, int max_segments, Exif&& exif, Xmp&& xmp)
    -> decltype(exif(ExifPlace{})) {
  std::int64_t pos = 2;  // after SOI
  for (int i = 0; i < max_segments && pos + 4 <= end; ++i) {
    unsigned char m[4];
    if (!r.read(pos, m, 4) || m[0] != 0xFF) return std::nullopt;
    const unsigned char marker = m[1];
    if (marker == 0xFF) {  // fill byte before a marker
      pos += 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length of their own
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data, or the end
    const std::int64_t len = m[2] << 8 | m[3];
    if (len < 2 || pos + 2 + len > r.size()) return std::nullopt;
    if (marker == 0xE1 && len >= 2 + 6) {
      unsigned char id[kJpegXmpIdSize];
      if (r.read(pos + 4, id, 6) && std::memcmp(id, "Exif\0", 5) == 0) {
        if (auto d = exif(ExifPlace{pos + 10, len - 8})) return d;
      } else if (len >= 2 + kJpegXmpIdSize && r.read(pos + 4, id, sizeof id) &&
                 std::memcmp(id, kJpegXmpId, sizeof id) == 0) {
        if (auto d = xmp(ExifPlace{pos + 4 + kJpegXmpIdSize, len - 2 - kJpegXmpIdSize})) {
          return d;
        }
      }
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

// The same for the Exif segments alone.
template <class Visit>
auto jpeg_exif_blocks(BoundedReader& r, std::int64_t end, int max_segments, Visit&& visit)
    -> decltype(visit(ExifPlace{})) {
  auto no_xmp = [](ExifPlace) -> decltype(visit(ExifPlace{})) { return std::nullopt; };
  return jpeg_app1_blocks(r, end, max_segments, visit, no_xmp);
}

}  // namespace qn
