// When a photo or film was taken, as the file itself records it: Exif in JPEG, TIFF-based
// raw files, PNG and HEIF/AVIF; the movie header in MP4/MOV.
#pragma once

#include <cstdint>
#include <optional>

#include "media/reader.h"
#include "platform/types.h"

namespace qn {

struct CaptureDate {
  // The calendar date and time as the camera wrote it (no time zone).
  std::optional<CivilTime> written;
  // The instant, in seconds since 1970-01-01 UTC, when the file says which zone its time is
  // in (an Exif offset) or keeps UTC (a movie header).
  std::optional<std::int64_t> utc;
};

// The capture date of the file src holds, or nothing when it has none that can be read.
// Every offset the file gives is checked against its size before it is used, reads are
// bounded in number and size (whatever the file claims), and no structure is visited
// twice, so a damaged or hostile file costs a few reads and gives nothing.
std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept;

// The same through the platform's file calls, on an open file (its position is moved).
std::optional<CaptureDate> read_capture_date(File f) noexcept;

// The year and month of the month folder for a capture date: the instant in local time
// when there is one and it converts, else the date as written. Nothing when neither is
// known.
std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept;

}  // namespace qn
