// The TIFF structure Exif is written in (a JPEG's APP1, a PNG's eXIf, a HEIF Exif item, a
// raw file as a whole): its header and its IFDs, read through the bounded reader within the
// bounds of the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/reader.h"

namespace qn {

// Where a file's Exif TIFF structure lies, from its byte-order mark on.
struct ExifPlace {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// Which byte order four bytes open a TIFF structure in ("MM\0*": big-endian, "II*\0":
// little-endian); nothing when they open none.
std::optional<bool> tiff_big_endian(const unsigned char (&head)[4]) noexcept;

// An Exif block that some writers lead with "Exif\0\0" before its TIFF header: where the
// TIFF structure itself lies.
ExifPlace skip_exif_lead(BoundedReader& r, std::int64_t at, std::int64_t len) noexcept;

// One TIFF structure, which lies in [base, base + len) of the file. Offsets inside it count
// from base, and every one is checked against len before use, by subtraction in 64 bits, so
// no offset the block names wraps past its end.
class TiffReader {
 public:
  TiffReader(BoundedReader& r, std::int64_t base, std::int64_t len) noexcept;

  // Reads the header's byte order; false when the block does not start as TIFF.
  bool open() noexcept;
  // The offset of IFD0, as the header gives it.
  bool first_ifd(std::uint64_t& off) noexcept { return number(4, 4, off); }

  std::int64_t length() const noexcept { return len_; }
  bool within(std::uint64_t off, std::uint64_t n) const noexcept {
    return off <= static_cast<std::uint64_t>(len_) && n <= static_cast<std::uint64_t>(len_) - off;
  }
  bool read(std::uint64_t off, void* out, std::size_t n) noexcept {
    return within(off, n) && r_.read(base_ + static_cast<std::int64_t>(off), out, n);
  }
  // An unsigned number of n bytes at off in the block's byte order.
  bool number(std::uint64_t off, std::size_t n, std::uint64_t& v) noexcept {
    return within(off, n) && r_.number(base_ + static_cast<std::int64_t>(off), n, big_, v);
  }

  // The entries of an IFD: its count at off, the entry i 12 bytes each behind it, the offset
  // of the next IFD behind the last.
  static std::uint64_t entry_at(std::uint64_t ifd, std::uint64_t i) noexcept {
    return ifd + 2 + 12 * i;
  }
  bool entry_tag(std::uint64_t e, std::uint64_t& tag) noexcept { return number(e, 2, tag); }
  // The value of a SHORT or LONG entry of count one.
  bool entry_scalar(std::uint64_t e, std::uint64_t& v) noexcept;
  // An ASCII entry's value, up to cap bytes of it; its length, 0 when there is none.
  std::size_t entry_ascii(std::uint64_t e, char* out, std::size_t cap) noexcept;

 private:
  BoundedReader& r_;
  const std::int64_t base_;
  const std::int64_t len_;
  bool big_ = false;
};

}  // namespace qn
