#include "media/bmff.h"

#include <algorithm>
#include <iterator>

namespace qn {
namespace {

// A NUL-ended text of an infe box is at most this long; a longer one is damage.
constexpr std::int64_t kItemTextMax = 256;

// The ids of the first item of type "Exif" and of the first XMP item (type "mime", content
// type "application/rdf+xml") in an iinf box.
struct ItemIds {
  std::optional<std::uint64_t> exif;
  std::optional<std::uint64_t> xmp;
};

// Whether the infe's item name, from at, is followed by a content type of XMP.
bool names_xmp(BoundedReader& r, std::int64_t at, std::int64_t end) {
  static constexpr char kXmpType[] = "application/rdf+xml";
  unsigned char c = 1;
  const std::int64_t stop = std::min(end, at + kItemTextMax);
  while (at < stop && r.read(at, &c, 1) && c != 0) ++at;  // the item's name
  if (c != 0 || at >= stop) return false;
  char type[sizeof kXmpType];
  return end - (at + 1) >= static_cast<std::int64_t>(sizeof type) &&
         r.read(at + 1, type, sizeof type) && std::memcmp(type, kXmpType, sizeof type) == 0;
}

ItemIds item_ids(BoundedReader& r, const Box& iinf) {
  ItemIds ids;
  // Each version byte is read only where its box has room for the version and flags.
  std::uint64_t version = 0;
  if (iinf.end - iinf.payload < 4 || !r.number(iinf.payload, 1, true, version)) {
    return ids;
  }
  std::int64_t from = iinf.payload + 4 + (version == 0 ? 2 : 4);
  for (int i = 0; i < kBoxesMax && from < iinf.end && (!ids.exif || !ids.xmp); ++i) {
    Box infe;
    if (!read_box(r, from, iinf.end, false, infe)) return ids;
    from = infe.end;
    std::uint64_t v = 0, id = 0;
    if (!is_type(infe, "infe") || infe.end - infe.payload < 4 ||
        !r.number(infe.payload, 1, true, v) || v < 2) {
      continue;
    }
    const std::size_t id_size = v == 2 ? 2 : 4;
    char type[4];
    const std::int64_t type_at = infe.payload + 4 + static_cast<std::int64_t>(id_size) + 2;
    if (type_at + 4 > infe.end || !r.number(infe.payload + 4, id_size, true, id) ||
        !r.read(type_at, type, 4)) {
      continue;
    }
    if (!ids.exif && std::memcmp(type, "Exif", 4) == 0) ids.exif = id;
    if (!ids.xmp && std::memcmp(type, "mime", 4) == 0 && names_xmp(r, type_at + 4, infe.end)) {
      ids.xmp = id;
    }
  }
  return ids;
}

struct ItemPlace {
  std::uint64_t method = 0;  // 0: offset in the file; 1: offset in the idat box
  std::uint64_t offset = 0;  // base offset plus the first extent's offset
  std::uint64_t length = 0;  // the first extent's length; 0: to the end
};

// Where the iloc box puts item id.
std::optional<ItemPlace> item_place(BoundedReader& r, const Box& iloc, std::uint64_t id) {
  const std::int64_t end = iloc.end;
  std::int64_t p = iloc.payload;
  // Each field is read where the last one ended, and never past the box.
  auto field = [&](std::size_t n, std::uint64_t& v) {
    if (p + static_cast<std::int64_t>(n) > end) return false;
    v = 0;
    if (n > 0 && !r.number(p, n, true, v)) return false;
    p += static_cast<std::int64_t>(n);
    return true;
  };
  std::uint64_t version = 0, flags = 0, sizes = 0, sizes2 = 0, count = 0;
  if (!field(1, version) || !field(3, flags) || !field(1, sizes) || !field(1, sizes2) ||
      version > 2) {
    return std::nullopt;
  }
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = sizes2 >> 4;
  const std::size_t index_size = version >= 1 ? (sizes2 & 15) : 0;
  for (std::size_t s : {offset_size, length_size, base_size, index_size}) {
    if (s != 0 && s != 4 && s != 8) return std::nullopt;
  }
  if (!field(version < 2 ? 2 : 4, count)) return std::nullopt;
  const std::size_t extent_size = index_size + offset_size + length_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t item = 0, method = 0, skip = 0, base = 0, extents = 0;
    if (!field(version < 2 ? 2 : 4, item)) return std::nullopt;
    if (version >= 1 && !field(2, method)) return std::nullopt;
    if (!field(2, skip) || !field(base_size, base) || !field(2, extents)) return std::nullopt;
    if (item == id) {
      ItemPlace place;
      std::uint64_t offset = 0;
      if (extents == 0 || !field(index_size, skip) || !field(offset_size, offset) ||
          !field(length_size, place.length)) {
        return std::nullopt;
      }
      place.method = method & 15;
      place.offset = base + offset;
      if (place.offset < base) return std::nullopt;  // wrapped
      return place;
    }
    // The extents are stepped over whole: one check, however many there are.
    const std::uint64_t skipped = extents * extent_size;
    if (skipped > static_cast<std::uint64_t>(end - p)) return std::nullopt;
    p += static_cast<std::int64_t>(skipped);
  }
  return std::nullopt;
}

}  // namespace

bool is_leading_box(const Box& b) noexcept {
  static const char* const kLeads[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
  return std::any_of(std::begin(kLeads), std::end(kLeads),
                     [&](const char* t) { return is_type(b, t); });
}

namespace {

// The bytes item id stands in, within the file (or its idat box) and at most max of them.
std::optional<ExifPlace> item_bytes(BoundedReader& r, const Box& iloc,
                                    const std::optional<Box>& idat, std::uint64_t id,
                                    std::int64_t max) {
  const std::optional<ItemPlace> place = item_place(r, iloc, id);
  if (!place) return std::nullopt;
  std::int64_t from = 0, limit = r.size();
  if (place->method == 1) {
    if (!idat) return std::nullopt;
    from = idat->payload;
    limit = idat->end;
  } else if (place->method != 0) {
    return std::nullopt;
  }
  if (place->offset > static_cast<std::uint64_t>(limit - from)) return std::nullopt;
  const std::int64_t at = from + static_cast<std::int64_t>(place->offset);
  const std::uint64_t room = static_cast<std::uint64_t>(limit - at);
  const std::uint64_t length = place->length == 0 ? room : place->length;
  if (length > room) return std::nullopt;
  return ExifPlace{at, static_cast<std::int64_t>(std::min<std::uint64_t>(length, max))};
}

}  // namespace

HeifPlaces heif_items(BoundedReader& r, const Box& meta) noexcept {
  HeifPlaces places;
  static const char* const kWanted[] = {"iinf", "iloc", "idat"};
  std::optional<Box> found[3];
  find_children(r, meta.payload + 4, meta.end, kWanted, found);
  if (!found[0] || !found[1]) return places;
  const ItemIds ids = item_ids(r, *found[0]);
  if (ids.xmp) places.xmp = item_bytes(r, *found[1], found[2], *ids.xmp, r.size());
  if (!ids.exif) return places;
  const std::optional<ExifPlace> item = item_bytes(r, *found[1], found[2], *ids.exif, kExifItemMax);
  if (!item) return places;
  const std::int64_t at = item->offset, len = item->length;
  // The item starts with the offset of its TIFF header behind these four bytes.
  std::uint64_t tiff_offset = 0;
  if (len < 4 || !r.number(at, 4, true, tiff_offset) ||
      tiff_offset > static_cast<std::uint64_t>(len - 4)) {
    return places;
  }
  const std::int64_t tiff_at = at + 4 + static_cast<std::int64_t>(tiff_offset);
  places.exif = skip_exif_lead(r, tiff_at, len - 4 - static_cast<std::int64_t>(tiff_offset));
  return places;
}

}  // namespace qn
