// The boxes of the ISO base media file format (MP4, MOV, HEIF/AVIF): each box read and
// checked against the one holding it, lists of boxes walked a bounded number of steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "media/reader.h"
#include "media/tiff.h"

namespace qn {

constexpr int kBoxesMax = 256;  // per list of boxes

// One box.
struct Box {
  char type[4] = {};
  std::int64_t payload = 0;  // after the header
  std::int64_t end = 0;
  bool to_end = false;  // a top-level box of size 0, which runs to the end of the file
};

// The box whose header starts at off, which must end by limit. Size 0 is taken only at the
// top level; a size below the header or beyond limit is damage.
inline bool read_box(BoundedReader& r, std::int64_t off, std::int64_t limit, bool top,
                     Box& b) noexcept {
  // The size and the type in one read: the header is read for every box of every list.
  std::uint64_t head = 0;
  if (limit - off < 8 || !r.number(off, 8, true, head)) return false;
  std::uint64_t size = head >> 32;
  for (int i = 0; i < 4; ++i) b.type[i] = static_cast<char>(head >> (24 - 8 * i));
  std::int64_t header = 8;
  b.to_end = false;
  if (size == 1) {
    if (limit - off < 16 || !r.number(off + 8, 8, true, size)) return false;
    header = 16;
  } else if (size == 0) {
    if (!top) return false;
    size = static_cast<std::uint64_t>(limit - off);
    b.to_end = true;
  }
  if (size < static_cast<std::uint64_t>(header) || size > static_cast<std::uint64_t>(limit - off)) {
    return false;
  }
  b.payload = off + header;
  b.end = off + static_cast<std::int64_t>(size);
  return true;
}

inline bool is_type(const Box& b, const char* type) noexcept {
  return std::memcmp(b.type, type, 4) == 0;
}

// The first child of each wanted type in [from, to), in the order of wanted; the walk stops
// where the list is damaged.
template <std::size_t N>
void find_children(BoundedReader& r, std::int64_t from, std::int64_t to,
                   const char* const (&wanted)[N], std::optional<Box> (&found)[N]) {
  for (int i = 0; i < kBoxesMax && from < to; ++i) {
    Box b;
    if (!read_box(r, from, to, false, b)) return;
    bool all = true;
    for (std::size_t k = 0; k < N; ++k) {
      if (!found[k] && is_type(b, wanted[k])) found[k] = b;
      all = all && found[k];
    }
    if (all) return;
    from = b.end;
  }
}

// The Exif item of a HEIF/AVIF meta box: found by its type in the item information, read
// where the item location puts it (after the image data, in the file or in idat), at most
// kExifItemMax bytes of it. The XMP item (of type "mime", content "application/rdf+xml")
// likewise, whole as it lies, its length within the file.
constexpr std::int64_t kExifItemMax = 1024 * 1024;  // an Exif block is 64 KiB in JPEG
struct HeifPlaces {
  std::optional<ExifPlace> exif;
  std::optional<ExifPlace> xmp;
};
HeifPlaces heif_items(BoundedReader& r, const Box& meta) noexcept;

// Whether the first top-level box is one a media file starts with.
bool is_leading_box(const Box& b) noexcept;

// The top-level boxes: a meta box (HEIF), whose Exif item goes to visit and XMP item to xmp,
// or a movie box (MP4/MOV), which goes to movie, wherever it stands; the media data in
// between is stepped over by its size, never read.
template <class Visit, class Xmp, class Movie>
auto box_walk(BoundedReader& r, Visit&& visit, Xmp&& xmp, Movie&& movie)
    -> decltype(visit(ExifPlace{})) {
  std::int64_t off = 0;
  for (int i = 0; i < kBoxesMax && off < r.size(); ++i) {
    Box b;
    if (!read_box(r, off, r.size(), true, b)) return std::nullopt;
    if (i == 0 && !is_leading_box(b)) return std::nullopt;
    if (is_type(b, "meta")) {
      const HeifPlaces places = heif_items(r, b);
      if (places.exif) {
        if (auto d = visit(*places.exif)) return d;
      }
      if (places.xmp) {
        if (auto d = xmp(*places.xmp)) return d;
      }
    } else if (is_type(b, "moov")) {
      if (auto d = movie(b)) return d;
    }
    if (b.to_end) break;
    off = b.end;
  }
  return std::nullopt;
}

}  // namespace qn
