#include "media/bmff.h"

#include <algorithm>
#include <iterator>

namespace qn {
namespace {

// The item id of the first item of type "Exif" in an iinf box.
std::optional<std::uint64_t> exif_item_id(BoundedReader& r, const Box& iinf) {
  // Each version byte is read only where its box has room for the version and flags.
  std::uint64_t version = 0;
  if (iinf.end - iinf.payload < 4 || !r.number(iinf.payload, 1, true, version)) {
    return std::nullopt;
  }
  std::int64_t from = iinf.payload + 4 + (version == 0 ? 2 : 4);
  for (int i = 0; i < kBoxesMax && from < iinf.end; ++i) {
    Box infe;
    if (!read_box(r, from, iinf.end, false, infe)) return std::nullopt;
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
    if (std::memcmp(type, "Exif", 4) == 0) return id;
  }
  return std::nullopt;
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

std::optional<ExifPlace> heif_exif(BoundedReader& r, const Box& meta) noexcept {
  static const char* const kWanted[] = {"iinf", "iloc", "idat"};
  std::optional<Box> found[3];
  find_children(r, meta.payload + 4, meta.end, kWanted, found);
  if (!found[0] || !found[1]) return std::nullopt;
  const std::optional<std::uint64_t> id = exif_item_id(r, *found[0]);
  if (!id) return std::nullopt;
  const std::optional<ItemPlace> place = item_place(r, *found[1], *id);
  if (!place) return std::nullopt;

  std::int64_t from = 0, limit = r.size();
  if (place->method == 1) {
    if (!found[2]) return std::nullopt;
    from = found[2]->payload;
    limit = found[2]->end;
  } else if (place->method != 0) {
    return std::nullopt;
  }
  if (place->offset > static_cast<std::uint64_t>(limit - from)) return std::nullopt;
  const std::int64_t at = from + static_cast<std::int64_t>(place->offset);
  const std::uint64_t room = static_cast<std::uint64_t>(limit - at);
  const std::uint64_t length = place->length == 0 ? room : place->length;
  if (length > room) return std::nullopt;
  const auto len = static_cast<std::int64_t>(std::min<std::uint64_t>(length, kExifItemMax));
  // The item starts with the offset of its TIFF header behind these four bytes.
  std::uint64_t tiff_offset = 0;
  if (len < 4 || !r.number(at, 4, true, tiff_offset) ||
      tiff_offset > static_cast<std::uint64_t>(len - 4)) {
    return std::nullopt;
  }
  const std::int64_t tiff_at = at + 4 + static_cast<std::int64_t>(tiff_offset);
  return skip_exif_lead(r, tiff_at, len - 4 - static_cast<std::int64_t>(tiff_offset));
}

}  // namespace qn
