// The elements of EBML, the structure of Matroska and WebM files: each element's id and size
// read and checked against the one holding it, lists walked a bounded number of steps.
#pragma once

#include <cstdint>
#include <optional>

#include "media/reader.h"

namespace qn {

constexpr int kEbmlElementsMax = 256;  // per list of elements

// One element.
struct EbmlElement {
  std::uint32_t id = 0;  // with its length marker, as written: 0x18538067 is a Segment
  std::int64_t payload = 0;
  std::int64_t end = 0;
  bool unknown_size = false;  // its size is "unknown": it runs to the end of its parent
};

// The element whose id starts at off, which must end by limit; false where it is damaged.
bool read_ebml_element(BoundedReader& r, std::int64_t off, std::int64_t limit,
                       EbmlElement& e) noexcept;

// The recording date of a Matroska or WebM file (the segment's DateUTC), in seconds since
// 1970-01-01 UTC: what the file keeps is UTC without a zone. The segment's elements before
// the one holding it are stepped over by their sizes, never read.
std::optional<std::int64_t> matroska_date_utc(BoundedReader& r) noexcept;

}  // namespace qn
