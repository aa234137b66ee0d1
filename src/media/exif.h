// Where a picture keeps its Exif block, whatever its format: the file's kind from its first
// bytes, then the walk for it (a JPEG's APP1 segments, a PNG's eXIf chunk, a HEIF/AVIF
// file's Exif item; a TIFF file is one whole). The capture date and the thumbnails share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "media/bmff.h"
#include "media/jpeg.h"
#include "media/reader.h"
#include "media/tiff.h"

namespace qn {

// Bytes the JPEG segments and PNG chunks are looked for in: the Exif block sits in front of
// the image data, and nothing in a file is worth reading the whole of it.
constexpr std::int64_t kExifHeadBytes = 4 * 1024 * 1024;
constexpr int kJpegSegmentsMax = 512;
constexpr int kPngChunksMax = 1024;

// The place of a PNG's eXIf chunk (behind its lead, if any).
std::optional<ExifPlace> png_exif(BoundedReader& r) noexcept;

// Each Exif block of the file goes to visit, in the order they stand, until one gives a
// result; a movie box (MP4/MOV) goes to movie.
template <class Visit, class Movie>
auto exif_walk(BoundedReader& r, Visit&& visit, Movie&& movie) -> decltype(visit(ExifPlace{})) {
  unsigned char head[8];
  if (!r.read(0, head, sizeof head)) return std::nullopt;
  if (head[0] == 0xFF && head[1] == 0xD8) {
    return jpeg_exif_blocks(r, std::min(r.size(), kExifHeadBytes), kJpegSegmentsMax, visit);
  }
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    if (const std::optional<ExifPlace> p = png_exif(r)) return visit(*p);
    return std::nullopt;
  }
  const unsigned char lead[4] = {head[0], head[1], head[2], head[3]};
  if (tiff_big_endian(lead)) return visit(ExifPlace{0, r.size()});
  return box_walk(r, visit, movie);
}

// The Exif block of the file src holds, found by that walk: the first that starts with a
// TIFF header. Its length lies within the file and, for a HEIF item, within kExifItemMax;
// nothing behind the header is checked here.
std::optional<ExifPlace> find_exif(ByteSource& src) noexcept;

}  // namespace qn
