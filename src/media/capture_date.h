// When a photo or film was taken, as the file itself records it: Exif and XMP in JPEG,
// TIFF-based raw files, PNG, WebP and HEIF/AVIF; the QuickTime creation date and the movie
// header in MP4/MOV; the segment's date in Matroska/WebM; else a date in the file's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media/reader.h"
#include "platform/types.h"

namespace qn {

struct CaptureDate {
  // The calendar date and time as the camera or phone wrote it: the local time where it was
  // taken, whether or not the file also gives its offset from UTC.
  std::optional<CivilTime> written;
  // The instant, in seconds since 1970-01-01 UTC, when the file keeps UTC without a zone
  // (the movie header, a Matroska segment's date) and no local time.
  std::optional<std::int64_t> utc;
  // The date is Exif's DateTime alone: when the file was last saved, by the camera or by an
  // editor later, so a date in the file's name goes before it.
  bool saved_only = false;
};

// The capture date of the file src holds, or nothing when it has none that can be read.
// First found wins: Exif DateTimeOriginal, Exif DateTimeDigitized, XMP's
// exif:DateTimeOriginal, xmp:CreateDate and photoshop:DateCreated, the container's own date
// (the QuickTime creation date with its zone, the movie header, Matroska's DateUTC), Exif
// DateTime. Every offset the file gives is checked against its size before it is used,
// reads are bounded in number and size (whatever the file claims), and no structure is
// visited twice, so a damaged or hostile file costs a few reads and gives nothing.
std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept;

// The same through the platform's file calls, on an open file (its position is moved).
std::optional<CaptureDate> read_capture_date(File f) noexcept;

// The year and month of the month folder for a capture date: the date as written when there
// is one, else the instant in local time when it converts. Nothing when neither is known.
std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept;

// The date a file is filed by: its own capture date (in_file); else a date its name gives
// (name_date, with now the current time in seconds since 1970 UTC); else the Exif DateTime
// that in_file may hold. Nothing when none is known: the caller then goes by the mtime.
std::optional<CivilTime> filing_month(const std::optional<CaptureDate>& in_file,
                                      std::string_view file_name, std::int64_t now) noexcept;

}  // namespace qn
