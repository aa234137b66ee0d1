#include "media/thumb_source.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "media/exif.h"
#include "media/jpeg.h"
#include "media/tiff.h"

namespace qn {
namespace {

using Bytes = std::span<const unsigned char>;

bool starts(Bytes b, std::size_t at, std::string_view s) {
  if (b.size() < at + s.size()) return false;
  return std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, unsigned char u) { return static_cast<unsigned char>(c) == u; });
}

constexpr std::uint64_t kTagThumbOffset = 0x0201;  // JPEGInterchangeFormat
constexpr std::uint64_t kTagThumbLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr std::uint64_t kIfdEntriesMax = 1000;     // more is not an IFD a camera wrote

// Whether r names some bytes, all of them within the first size bytes.
bool within(const ByteRange& r, std::int64_t size) {
  return r.offset >= 0 && r.length > 0 && r.offset <= size && r.length <= size - r.offset;
}

// The Exif thumbnail of a JPEG whose first bytes are head, as a range of the file: the
// segments are walked in head alone, so a segment cut short by its end gives nothing.
std::optional<ByteRange> jpeg_exif_thumbnail(Bytes head) {
  BoundedReader r(head);
  auto visit = [&](ExifPlace p) -> std::optional<ByteRange> {
    std::optional<ByteRange> t = exif_thumbnail(
        head.subspan(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length)));
    if (t) t->offset += p.offset;
    return t;
  };
  return jpeg_exif_blocks(r, r.size(), std::numeric_limits<int>::max(), visit);
}

// The Exif thumbnail of a HEIF file, as a range of it: its Exif item is read where the
// file's boxes put it, and IFD1 read as in a JPEG's block. No Exif block a camera writes
// comes near kExifItemMax; a larger one is not read for a thumbnail.
std::optional<ByteRange> heif_exif_thumbnail(ByteSource& src) noexcept {
  const std::optional<ExifPlace> place = find_exif(src);
  if (!place || place->offset < 0 || place->length <= 0 || place->length > kExifItemMax) {
    return std::nullopt;
  }
  std::string block;
  try {
    block.resize(static_cast<std::size_t>(place->length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // no memory for it: a tile
  }
  if (!src.read_at(place->offset, block.data(), block.size())) return std::nullopt;
  const Bytes b{reinterpret_cast<const unsigned char*>(block.data()), block.size()};
  std::optional<ByteRange> r = exif_thumbnail(b);
  // Only a thumbnail that is itself a JPEG is shown as one.
  if (!r || !within(*r, place->length) ||
      sniff_kind(b.subspan(static_cast<std::size_t>(r->offset),
                           static_cast<std::size_t>(r->length))) != FileKind::jpeg) {
    return std::nullopt;
  }
  r->offset += place->offset;
  return r;
}

}  // namespace

FileKind sniff_kind(Bytes h) noexcept {
  if (starts(h, 0, "\xFF\xD8\xFF")) return FileKind::jpeg;
  if (starts(h, 0, "\x89PNG\r\n\x1A\n")) return FileKind::png;
  if (starts(h, 0, "GIF87a") || starts(h, 0, "GIF89a")) return FileKind::gif;
  if (starts(h, 0, "RIFF") && starts(h, 8, "WEBP")) return FileKind::webp;
  if (starts(h, 0, "RIFF") && starts(h, 8, "AVI ")) return FileKind::video;
  if (starts(h, 0, "\x1A\x45\xDF\xA3")) return FileKind::video;  // Matroska, WebM
  if (starts(h, 4, "ftyp")) {
    // The major brand says what the ISO media file holds: a still image or a film.
    for (const char* brand :
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
      if (starts(h, 8, brand)) return FileKind::heif;
    }
    return FileKind::video;
  }
  return FileKind::other;
}

std::string_view served_type(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::jpeg: return "image/jpeg";
    case FileKind::png: return "image/png";
    case FileKind::gif: return "image/gif";
    case FileKind::webp: return "image/webp";
    case FileKind::heif:
    case FileKind::video:
    case FileKind::other: break;
  }
  return {};
}

std::string_view kind_word(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::jpeg:
    case FileKind::png:
    case FileKind::gif:
    case FileKind::webp: return "image";
    case FileKind::heif: return "heif";
    case FileKind::video: return "video";
    case FileKind::other: break;
  }
  return "other";
}

std::optional<ByteRange> exif_thumbnail(Bytes tiff_bytes) noexcept {
  BoundedReader r(tiff_bytes);
  TiffReader t(r, 0, r.size());
  if (!t.open()) return std::nullopt;
  std::uint64_t ifd0 = 0, n0 = 0, ifd1 = 0, n1 = 0;
  if (!t.first_ifd(ifd0) || !t.number(ifd0, 2, n0) || n0 > kIfdEntriesMax) return std::nullopt;
  if (!t.number(TiffReader::entry_at(ifd0, n0), 4, ifd1) || ifd1 == 0 || ifd1 == ifd0) {
    return std::nullopt;
  }
  if (!t.number(ifd1, 2, n1) || n1 > kIfdEntriesMax) return std::nullopt;
  std::optional<std::uint64_t> offset, length;
  for (std::uint64_t i = 0; i < n1; ++i) {
    const std::uint64_t e = TiffReader::entry_at(ifd1, i);
    std::uint64_t tag = 0, v = 0;
    if (!t.entry_tag(e, tag)) return std::nullopt;
    if ((tag == kTagThumbOffset || tag == kTagThumbLength) && t.entry_scalar(e, v)) {
      (tag == kTagThumbOffset ? offset : length) = v;
    }
  }
  if (!offset || !length || *length == 0) return std::nullopt;
  if (*offset + *length > tiff_bytes.size()) return std::nullopt;
  return ByteRange{static_cast<std::int64_t>(*offset), static_cast<std::int64_t>(*length)};
}

ThumbPlan plan_thumb(Bytes head, std::int64_t size, ByteSource* file) noexcept {
  ThumbPlan plan;
  plan.kind = sniff_kind(head);
  if (plan.kind == FileKind::heif) {
    SpanSource in_head(head);
    const std::optional<ByteRange> r = heif_exif_thumbnail(file ? *file : in_head);
    if (r && within(*r, size)) {
      plan.picture = r;
      plan.embedded = true;
    }
    return plan;
  }
  if (plan.kind == FileKind::jpeg) {
    const std::optional<ByteRange> r = jpeg_exif_thumbnail(head);
    // Only a thumbnail that is itself a JPEG is shown as one: its own bytes say so, looked
    // at only where they were read.
    if (r && within(*r, size) && within(*r, static_cast<std::int64_t>(head.size())) &&
        sniff_kind(head.subspan(static_cast<std::size_t>(r->offset),
                                static_cast<std::size_t>(r->length))) == FileKind::jpeg) {
      plan.picture = r;
      plan.embedded = true;
      return plan;
    }
  }
  if (!served_type(plan.kind).empty() && size > 0 && size <= kThumbWholeMax) {
    plan.picture = ByteRange{0, size};
  }
  return plan;
}

}  // namespace qn
