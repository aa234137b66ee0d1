#include "media/ebml.h"

namespace qn {
namespace {

constexpr std::uint32_t kIdEbml = 0x1A45DFA3;
constexpr std::uint32_t kIdSegment = 0x18538067;
constexpr std::uint32_t kIdInfo = 0x1549A966;
constexpr std::uint32_t kIdDateUtc = 0x4461;
// Seconds from 1970-01-01 to 2001-01-01 (DateUTC's origin), both UTC.
constexpr std::int64_t kMatroskaEpoch = 978307200;

// A variable-length number at off: its length from the leading zeros of its first byte (at
// most max_len bytes), its value with the marker bit kept or taken away.
bool vint(BoundedReader& r, std::int64_t off, int max_len, bool keep_marker, std::uint64_t& v,
          int& len, bool& all_ones) {
  unsigned char first = 0;
  if (!r.read(off, &first, 1) || first == 0) return false;
  len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  if (len > max_len) return false;
  std::uint64_t value = 0;
  if (!r.number(off, static_cast<std::size_t>(len), true, value)) return false;
  const std::uint64_t payload_bits = (std::uint64_t{1} << (7 * len)) - 1;
  all_ones = (value & payload_bits) == payload_bits;
  v = keep_marker ? value : value & payload_bits;
  return true;
}

// The first child of type id in [from, to); the walk stops where the list is damaged and at a
// child of unknown size that is not the one wanted (its end is not known).
std::optional<EbmlElement> find_element(BoundedReader& r, std::int64_t from, std::int64_t to,
                                        std::uint32_t id) {
  for (int i = 0; i < kEbmlElementsMax && from < to; ++i) {
    EbmlElement e;
    if (!read_ebml_element(r, from, to, e)) return std::nullopt;
    if (e.id == id) return e;
    if (e.unknown_size) return std::nullopt;
    from = e.end;
  }
  return std::nullopt;
}

}  // namespace

bool read_ebml_element(BoundedReader& r, std::int64_t off, std::int64_t limit,
                       EbmlElement& e) noexcept {
  std::uint64_t id = 0, size = 0;
  int id_len = 0, size_len = 0;
  bool ones = false;
  if (off < 0 || off >= limit || !vint(r, off, 4, true, id, id_len, ones) ||
      !vint(r, off + id_len, 8, false, size, size_len, ones)) {
    return false;
  }
  e.id = static_cast<std::uint32_t>(id);
  e.payload = off + id_len + size_len;
  if (e.payload > limit) return false;
  e.unknown_size = ones;
  if (ones) {
    e.end = limit;
  } else {
    if (size > static_cast<std::uint64_t>(limit - e.payload)) return false;
    e.end = e.payload + static_cast<std::int64_t>(size);
  }
  return true;
}

std::optional<std::int64_t> matroska_date_utc(BoundedReader& r) noexcept {
  EbmlElement header;
  if (!read_ebml_element(r, 0, r.size(), header) || header.id != kIdEbml || header.unknown_size) {
    return std::nullopt;
  }
  const std::optional<EbmlElement> segment = find_element(r, header.end, r.size(), kIdSegment);
  if (!segment) return std::nullopt;
  const std::optional<EbmlElement> info = find_element(r, segment->payload, segment->end, kIdInfo);
  if (!info) return std::nullopt;
  const std::optional<EbmlElement> date = find_element(r, info->payload, info->end, kIdDateUtc);
  std::uint64_t raw = 0;
  if (!date || date->end - date->payload != 8 || !r.number(date->payload, 8, true, raw)) {
    return std::nullopt;
  }
  const auto ns = static_cast<std::int64_t>(raw);
  // 0 is the origin itself, what a muxer writes for a date never set.
  if (ns == 0) return std::nullopt;
  const std::int64_t seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  return kMatroskaEpoch + seconds;
}

}  // namespace qn
