// When a photo or film was taken, as the file itself records it: Exif in JPEG, TIFF-based
// raw files, PNG and HEIF/AVIF; the movie header in MP4/MOV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace qn {

// Bytes the JPEG segments and PNG chunks are looked for in: the Exif block sits in front of
// the image data, and nothing in a file is worth reading the whole of it.
constexpr std::int64_t kCaptureHeadBytes = 4 * 1024 * 1024;

struct CaptureDate {
  // The calendar date and time as the camera wrote it (no time zone).
  std::optional<CivilTime> written;
  // The instant, in seconds since 1970-01-01 UTC, when the file says which zone its time is
  // in (an Exif offset) or keeps UTC (a movie header).
  std::optional<std::int64_t> utc;
};

// What the reader reads from: a file, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() const noexcept = 0;
  // Exactly n bytes at offset; false when they cannot all be had.
  virtual bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept = 0;
};

// A file open for reading, as a source: its size when made, and reads through the
// platform's file calls (which move its position).
class FileSource final : public ByteSource {
 public:
  explicit FileSource(File f) noexcept;
  std::int64_t size() const noexcept override { return size_; }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override;

 private:
  File f_;
  std::int64_t size_;
};

// The capture date of the file src holds, or nothing when it has none that can be read.
// Every offset the file gives is checked against its size before it is used, reads are
// bounded in number and size (whatever the file claims), and no structure is visited
// twice, so a damaged or hostile file costs a few reads and gives nothing.
std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept;

// The same through the platform's file calls, on an open file (its position is moved).
std::optional<CaptureDate> read_capture_date(File f) noexcept;

// Where a file's Exif TIFF structure lies, from its byte-order mark on.
struct ExifPlace {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The Exif block of the file src holds, found by the walk the date reader takes (a JPEG's
// APP1, a PNG's eXIf, a HEIF/AVIF file's Exif item; a TIFF file is one whole) and with its
// bounds: the first that starts with a TIFF header. Its length lies within the file and, for
// a HEIF item, within 1 MiB; nothing behind the header is checked here.
std::optional<ExifPlace> find_exif(ByteSource& src) noexcept;

// The year and month of the month folder for a capture date: the instant in local time
// when there is one and it converts, else the date as written. Nothing when neither is
// known.
std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept;

}  // namespace qn
