#include "media/exif.h"

namespace qn {
namespace {

// The keyword of the iTXt chunk XMP is written in, its NUL included.
constexpr char kPngXmpKeyword[] = "XML:com.adobe.xmp";
// The language tag and translated keyword behind it are short texts; longer is damage.
constexpr std::int64_t kItxtTagMax = 256;

// Where the text of an iTXt chunk of XMP at [at, at + len) starts, when it is one and
// uncompressed.
std::optional<ExifPlace> itxt_xmp(BoundedReader& r, std::int64_t at, std::int64_t len) {
  constexpr auto kKey = static_cast<std::int64_t>(sizeof kPngXmpKeyword);
  char key[sizeof kPngXmpKeyword];
  if (len < kKey + 2 || !r.read(at, key, sizeof key) ||
      std::memcmp(key, kPngXmpKeyword, sizeof key) != 0) {
    return std::nullopt;
  }
  unsigned char flags[2];
  if (!r.read(at + kKey, flags, 2) || flags[0] != 0) return std::nullopt;  // compressed
  std::int64_t p = at + kKey + 2;
  const std::int64_t end = at + len;
  for (int texts = 0; texts < 2; ++texts) {  // the language tag, the translated keyword
    const std::int64_t stop = std::min(end, p + kItxtTagMax);
    unsigned char c = 1;
    while (p < stop && r.read(p, &c, 1) && c != 0) ++p;
    if (c != 0 || p >= stop) return std::nullopt;
    ++p;
  }
  return ExifPlace{p, end - p};
}

}  // namespace

PngPlaces png_places(BoundedReader& r) noexcept {
  PngPlaces found;
  std::int64_t pos = 8;
  for (int i = 0; i < kPngChunksMax && pos < kExifHeadBytes; ++i) {
    std::uint64_t len = 0;
    char type[4];
    if (!r.number(pos, 4, true, len) || !r.read(pos + 4, type, 4)) return found;
    if (len > 0x7FFFFFFF || pos + 12 + static_cast<std::int64_t>(len) > r.size()) {
      return found;
    }
    const auto n = static_cast<std::int64_t>(len);
    if (!found.exif && std::memcmp(type, "eXIf", 4) == 0) {
      found.exif = skip_exif_lead(r, pos + 8, n);
    } else if (!found.xmp && std::memcmp(type, "iTXt", 4) == 0) {
      found.xmp = itxt_xmp(r, pos + 8, n);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return found;
    }
    if (found.exif && found.xmp) return found;
    pos += 12 + n;
  }
  return found;
}

PngPlaces webp_places(BoundedReader& r) noexcept {
  PngPlaces found;
  std::uint64_t riff = 0;
  if (!r.number(4, 4, false, riff)) return found;
  // The chunks lie within the RIFF size the header gives, and within the file.
  const std::int64_t end = std::min<std::int64_t>(r.size(), 8 + static_cast<std::int64_t>(riff));
  std::int64_t pos = 12;
  for (int i = 0; i < kPngChunksMax && pos + 8 <= end && pos < kExifHeadBytes; ++i) {
    std::uint64_t len = 0;
    char type[4];
    if (!r.read(pos, type, 4) || !r.number(pos + 4, 4, false, len)) return found;
    if (static_cast<std::int64_t>(len) > end - pos - 8) return found;
    const auto n = static_cast<std::int64_t>(len);
    if (!found.exif && std::memcmp(type, "EXIF", 4) == 0) {
      found.exif = skip_exif_lead(r, pos + 8, n);
    } else if (!found.xmp && std::memcmp(type, "XMP ", 4) == 0) {
      found.xmp = ExifPlace{pos + 8, n};
    }
    if (found.exif && found.xmp) return found;
    pos += 8 + n + (n & 1);  // chunks are padded to an even size
  }
  return found;
}

std::optional<ExifPlace> find_exif(ByteSource& src) noexcept {
  BoundedReader r(src);
  // The first block that starts as a TIFF structure does; what lies behind its header is
  // for the caller to check.
  struct Visitor {
    BoundedReader& r;
    std::optional<ExifPlace> exif(ExifPlace p) {
      unsigned char h[4];
      if (p.length < 8 || !r.read(p.offset, h, 4) || !tiff_big_endian(h)) return std::nullopt;
      return p;
    }
    std::optional<ExifPlace> xmp(ExifPlace) { return std::nullopt; }
    std::optional<ExifPlace> movie(const Box&) { return std::nullopt; }
    std::optional<ExifPlace> matroska() { return std::nullopt; }
  } v{r};
  return media_walk(r, v);
}

}  // namespace qn
