// Where a picture or film keeps what it says of itself, whatever its format: the file's kind
// from its first bytes, then the walk for it (a JPEG's APP1 segments, a PNG's eXIf and iTXt
// chunks, a WebP file's EXIF and XMP chunks, a HEIF/AVIF file's Exif and XMP items, an
// MP4/MOV file's movie box; a TIFF file is one whole). The capture date and the thumbnails
// share it.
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

// Bytes the JPEG segments and PNG or WebP chunks are looked for in: the Exif block sits in
// front of the image data, and nothing in a file is worth reading the whole of it.
constexpr std::int64_t kExifHeadBytes = 4 * 1024 * 1024;
constexpr int kJpegSegmentsMax = 512;
constexpr int kPngChunksMax = 1024;

// The four bytes a Matroska or WebM file starts with (its EBML header's id).
constexpr unsigned char kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};

// The places of a PNG's eXIf chunk (behind its lead, if any) and of the text of its
// uncompressed iTXt chunk of XMP.
struct PngPlaces {
  std::optional<ExifPlace> exif;
  std::optional<ExifPlace> xmp;
};
PngPlaces png_places(BoundedReader& r) noexcept;

// The same of a WebP file (RIFF "WEBP"): its EXIF chunk and its "XMP " chunk.
PngPlaces webp_places(BoundedReader& r) noexcept;

// What a walk of a file hands its visitor v, each in the order it stands, until one call
// gives a result:
//   v.exif(ExifPlace)    a TIFF structure of Exif;
//   v.xmp(ExifPlace)     an XMP packet;
//   v.movie(const Box&)  a movie box (MP4/MOV), wherever it stands;
//   v.matroska()         the file is Matroska or WebM (its elements are the visitor's walk).
template <class V>
auto media_walk(BoundedReader& r, V& v) -> decltype(v.exif(ExifPlace{})) {
  unsigned char head[12];
  const bool twelve = r.read(0, head, sizeof head);
  if (!twelve && !r.read(0, head, 8)) return std::nullopt;
  if (head[0] == 0xFF && head[1] == 0xD8) {
    auto exif = [&](ExifPlace p) { return v.exif(p); };
    auto xmp = [&](ExifPlace p) { return v.xmp(p); };
    return jpeg_app1_blocks(r, std::min(r.size(), kExifHeadBytes), kJpegSegmentsMax, exif, xmp);
  }
  PngPlaces places;
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    places = png_places(r);
  } else if (twelve && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    places = webp_places(r);
  } else if (std::memcmp(head, kEbmlMagic, 4) == 0) {
    return v.matroska();
  } else {
    const unsigned char lead[4] = {head[0], head[1], head[2], head[3]};
    if (tiff_big_endian(lead)) return v.exif(ExifPlace{0, r.size()});
    auto exif = [&](ExifPlace p) { return v.exif(p); };
    auto xmp = [&](ExifPlace p) { return v.xmp(p); };
    auto movie = [&](const Box& b) { return v.movie(b); };
    return box_walk(r, exif, xmp, movie);
  }
  if (places.exif) {
    if (auto d = v.exif(*places.exif)) return d;
  }
  if (places.xmp) return v.xmp(*places.xmp);
  return std::nullopt;
}

// The Exif block of the file src holds, found by that walk: the first that starts with a
// TIFF header. Its length lies within the file and, for a HEIF item, within kExifItemMax;
// nothing behind the header is checked here.
std::optional<ExifPlace> find_exif(ByteSource& src) noexcept;

}  // namespace qn
