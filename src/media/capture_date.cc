#include "media/capture_date.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "media/ebml.h"
#include "media/exif.h"
#include "media/name_date.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01, both UTC.
constexpr std::int64_t kMovieEpoch = 2082844800;

bool digits(const char* s, int n, int& v) {
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// A written time whose fields lie in their ranges (a leap second and a 31st of any month
// pass, as writers put them).
std::optional<CivilTime> in_range(const CivilTime& t) {
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  return t;
}

// "YYYY:MM:DD HH:MM:SS" as Exif writes it (a few writers use '-' in the date or 'T' before
// the time). A clock never set writes blanks or zeros: no date.
std::optional<CivilTime> parse_exif_time(const char* s, std::size_t n) {
  if (n < 19) return std::nullopt;
  CivilTime t;
  const bool date_sep = (s[4] == ':' && s[7] == ':') || (s[4] == '-' && s[7] == '-');
  if (!date_sep || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(s, 4, t.year) || !digits(s + 5, 2, t.month) || !digits(s + 8, 2, t.day) ||
      !digits(s + 11, 2, t.hour) || !digits(s + 14, 2, t.minute) || !digits(s + 17, 2, t.second)) {
    return std::nullopt;
  }
  return in_range(t);
}

// An ISO 8601 date as XMP and QuickTime write it: "YYYY-MM-DDThh:mm:ss" with or without
// fractions and a zone, or the date alone, or only its year and month (the day is then the
// first). Exif's own form is taken too, as some writers put it there.
std::optional<CivilTime> parse_iso_time(const char* s, std::size_t n) {
  if (std::optional<CivilTime> t = parse_exif_time(s, n)) return t;
  CivilTime t;
  t.day = 1;
  if (n < 7 || !digits(s, 4, t.year) || s[4] != '-' || !digits(s + 5, 2, t.month)) {
    return std::nullopt;
  }
  if (n >= 10 && s[7] == '-' && !digits(s + 8, 2, t.day)) return std::nullopt;
  if (n >= 16 && s[7] == '-' && s[10] == 'T' && s[13] == ':') {
    if (!digits(s + 11, 2, t.hour) || !digits(s + 14, 2, t.minute)) return std::nullopt;
    if (n >= 19 && s[16] == ':' && !digits(s + 17, 2, t.second)) return std::nullopt;
  }
  return in_range(t);
}

// What one file says of when it was taken, each kind as first found.
struct Found {
  std::optional<CivilTime> original, digitized;  // Exif DateTimeOriginal, DateTimeDigitized
  std::optional<CivilTime> xmp;                  // XMP's capture dates, in their order
  std::optional<CivilTime> container_local;      // the QuickTime creation date, with its zone
  std::optional<std::int64_t> container_utc;     // the movie header, Matroska's DateUTC
  std::optional<CivilTime> saved;                // Exif DateTime

  std::optional<CaptureDate> date() const {
    CaptureDate d;
    for (const std::optional<CivilTime>* t : {&original, &digitized, &xmp, &container_local}) {
      if (*t) {
        d.written = **t;
        return d;
      }
    }
    if (container_utc) {
      d.utc = container_utc;
      return d;
    }
    if (saved) {
      d.written = saved;
      d.saved_only = true;
      return d;
    }
    return std::nullopt;
  }
};

constexpr std::uint64_t kTagDateTime = 0x0132;
constexpr std::uint64_t kTagExifIfd = 0x8769;
constexpr std::uint64_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint64_t kTagDateTimeDigitized = 0x9004;

// The Exif times of one TIFF structure: DateTimeOriginal and DateTimeDigitized from the Exif
// IFD (or IFD0, where a few writers put them), DateTime from IFD0. The local time as written
// is what counts: an offset the structure gives beside it changes nothing.
class ExifTimes {
 public:
  ExifTimes(BoundedReader& r, const ExifPlace& p, Found& found)
      : t_(r, p.offset, p.length), found_(found) {}

  void read() {
    if (!t_.open()) return;
    std::uint64_t ifd0 = 0;
    if (!t_.first_ifd(ifd0)) return;
    std::optional<std::uint64_t> exif_ifd;
    scan_ifd(ifd0, &exif_ifd);
    // The Exif IFD is the only one followed, and never the one just read: no IFD, however
    // the offsets point, is visited twice.
    if (exif_ifd && *exif_ifd != ifd0) scan_ifd(*exif_ifd, nullptr);
  }

 private:
  void scan_ifd(std::uint64_t off, std::optional<std::uint64_t>* exif_ifd) {
    std::uint64_t count = 0;
    if (!t_.number(off, 2, count) || !t_.within(off + 2, count * 12)) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t e = TiffReader::entry_at(off, i);
      std::uint64_t tag = 0;
      if (!t_.entry_tag(e, tag)) return;
      switch (tag) {
        case kTagDateTime: time(e, found_.saved); break;
        case kTagDateTimeOriginal: time(e, found_.original); break;
        case kTagDateTimeDigitized: time(e, found_.digitized); break;
        case kTagExifIfd:
          if (exif_ifd) {
            std::uint64_t at = 0;
            if (t_.number(e + 8, 4, at)) *exif_ifd = at;
          }
          break;
        default: break;
      }
    }
  }

  void time(std::uint64_t e, std::optional<CivilTime>& t) {
    if (t) return;
    char text[32];
    t = parse_exif_time(text, t_.entry_ascii(e, text, sizeof text));
  }

  TiffReader t_;
  Found& found_;
};

// Bytes of an XMP packet looked at: the dates stand in its first description, and a JPEG
// segment holds 64 KiB at most.
constexpr std::int64_t kXmpReadMax = 128 * 1024;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '-' || c == '.';
}

// The value of the property name in an XMP packet, as an attribute (name="value") or an
// element (<name>value<), the first of them that reads as a date.
std::optional<CivilTime> xmp_property(std::string_view xmp, std::string_view name) {
  for (std::size_t at = xmp.find(name); at != std::string_view::npos; at = xmp.find(name, at + 1)) {
    if (at > 0 && (is_name_char(xmp[at - 1]) || xmp[at - 1] == '/')) continue;
    std::size_t p = at + name.size();
    while (p < xmp.size() &&
           (xmp[p] == ' ' || xmp[p] == '\t' || xmp[p] == '\r' || xmp[p] == '\n')) {
      ++p;
    }
    if (p >= xmp.size()) return std::nullopt;
    char close = '<';
    if (xmp[p] == '=') {
      ++p;
      while (p < xmp.size() && (xmp[p] == ' ' || xmp[p] == '\t')) ++p;
      if (p >= xmp.size() || (xmp[p] != '"' && xmp[p] != '\'')) continue;
      close = xmp[p];
    } else if (xmp[p] != '>') {
      continue;
    }
    ++p;
    const std::size_t stop = xmp.find(close, p);
    if (stop == std::string_view::npos) return std::nullopt;
    std::string_view value = xmp.substr(p, stop - p);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\n'))
      value.remove_prefix(1);
    if (std::optional<CivilTime> t = parse_iso_time(value.data(), value.size())) return t;
  }
  return std::nullopt;
}

void read_xmp(BoundedReader& r, const ExifPlace& p, Found& found) {
  if (found.xmp || p.offset < 0 || p.length <= 0 || p.offset > r.size()) return;
  const std::int64_t len = std::min({p.length, kXmpReadMax, r.size() - p.offset});
  std::string packet;
  try {
    packet.resize(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    return;  // no memory for it: no XMP date
  }
  if (!r.read(p.offset, packet.data(), packet.size())) return;
  static constexpr std::string_view kProperties[] = {"exif:DateTimeOriginal", "xmp:CreateDate",
                                                     "photoshop:DateCreated"};
  for (std::string_view name : kProperties) {
    if ((found.xmp = xmp_property(packet, name))) return;
  }
}

// The key of the creation date in a QuickTime metadata box, and the data type of UTF-8 text.
constexpr char kCreationDateKey[] = "com.apple.quicktime.creationdate";
constexpr std::uint64_t kDataTypeUtf8 = 1;

// The index (from 1) of the creation date's key in a keys box.
std::optional<std::uint64_t> creation_key_index(BoundedReader& r, const Box& keys) {
  std::uint64_t count = 0;
  if (keys.end - keys.payload < 8 || !r.number(keys.payload + 4, 4, true, count)) {
    return std::nullopt;
  }
  constexpr std::int64_t kKeyLen = sizeof kCreationDateKey - 1;
  std::int64_t p = keys.payload + 8;
  for (std::uint64_t i = 1; i <= count && i <= kBoxesMax && p < keys.end; ++i) {
    std::uint64_t size = 0;
    if (keys.end - p < 8 || !r.number(p, 4, true, size) || size < 8 ||
        size > static_cast<std::uint64_t>(keys.end - p)) {
      return std::nullopt;
    }
    char key[sizeof kCreationDateKey];
    if (static_cast<std::int64_t>(size) == 8 + kKeyLen && r.read(p + 8, key, kKeyLen) &&
        std::memcmp(key, kCreationDateKey, kKeyLen) == 0) {
      return i;
    }
    p += static_cast<std::int64_t>(size);
  }
  return std::nullopt;
}

// The creation date a movie's QuickTime metadata (moov/meta: keys and ilst) gives, local
// time as the phone wrote it, with its zone.
std::optional<CivilTime> quicktime_creation(BoundedReader& r, const Box& meta) {
  // QuickTime's meta box has no version and flags; the ISO one has: its first child's type
  // says which.
  char first_type[4];
  std::int64_t from = meta.payload;
  if (!r.read(meta.payload + 4, first_type, 4) || std::memcmp(first_type, "hdlr", 4) != 0) {
    from += 4;
  }
  static const char* const kWanted[] = {"keys", "ilst"};
  std::optional<Box> found[2];
  find_children(r, from, meta.end, kWanted, found);
  if (!found[0] || !found[1]) return std::nullopt;
  const std::optional<std::uint64_t> index = creation_key_index(r, *found[0]);
  if (!index) return std::nullopt;
  // The ilst's items are typed by their key's index, as a big-endian number.
  std::int64_t p = found[1]->payload;
  for (int i = 0; i < kBoxesMax && p < found[1]->end; ++i) {
    Box item;
    if (!read_box(r, p, found[1]->end, false, item)) return std::nullopt;
    p = item.end;
    const auto type = static_cast<std::uint64_t>(static_cast<unsigned char>(item.type[0])) << 24 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(item.type[1])) << 16 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(item.type[2])) << 8 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(item.type[3]));
    if (type != *index) continue;
    static const char* const kData[] = {"data"};
    std::optional<Box> data[1];
    find_children(r, item.payload, item.end, kData, data);
    std::uint64_t data_type = 0;
    if (!data[0] || data[0]->end - data[0]->payload < 8 ||
        !r.number(data[0]->payload, 4, true, data_type) || data_type != kDataTypeUtf8) {
      return std::nullopt;
    }
    char text[40];
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(data[0]->end - data[0]->payload - 8, sizeof text));
    if (!r.read(data[0]->payload + 8, text, n)) return std::nullopt;
    return parse_iso_time(text, n);
  }
  return std::nullopt;
}

// The creation time of a movie header (mvhd), UTC seconds since 1904.
std::optional<std::int64_t> movie_header_utc(BoundedReader& r, const Box& mvhd) {
  std::uint64_t version = 0, created = 0;
  if (mvhd.end - mvhd.payload < 4 || !r.number(mvhd.payload, 1, true, version)) {
    return std::nullopt;
  }
  const std::size_t width = version == 1 ? 8 : 4;
  if (mvhd.payload + 4 + static_cast<std::int64_t>(width) > mvhd.end ||
      !r.number(mvhd.payload + 4, width, true, created)) {
    return std::nullopt;
  }
  // 0 is a clock never set; anything up to 1970 is no better.
  if (created <= static_cast<std::uint64_t>(kMovieEpoch) ||
      created > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(created) - kMovieEpoch;
}

void read_movie(BoundedReader& r, const Box& moov, Found& found) {
  static const char* const kWanted[] = {"mvhd", "meta"};
  std::optional<Box> boxes[2];
  find_children(r, moov.payload, moov.end, kWanted, boxes);
  if (boxes[1] && !found.container_local) found.container_local = quicktime_creation(r, *boxes[1]);
  if (boxes[0] && !found.container_utc) found.container_utc = movie_header_utc(r, *boxes[0]);
}

// The walk's visitor: each place found adds what it says, and the walk goes on until
// nothing could come before what is known (DateTimeOriginal), or a film's own date is read.
struct DateVisitor {
  BoundedReader& r;
  Found& found;
  std::optional<bool> exif(ExifPlace p) {
    ExifTimes(r, p, found).read();
    return done(found.original.has_value());
  }
  std::optional<bool> xmp(ExifPlace p) {
    read_xmp(r, p, found);
    return std::nullopt;
  }
  std::optional<bool> movie(const Box& moov) {
    read_movie(r, moov, found);
    return done(found.container_local || found.container_utc);
  }
  std::optional<bool> matroska() {
    found.container_utc = matroska_date_utc(r);
    return std::nullopt;
  }
  static std::optional<bool> done(bool d) { return d ? std::optional<bool>(true) : std::nullopt; }
};

}  // namespace

std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept {
  BoundedReader r(src);
  Found found;
  DateVisitor v{r, found};
  media_walk(r, v);
  return found.date();
}

std::optional<CaptureDate> read_capture_date(File f) noexcept {
  FileSource src(f);
  return read_capture_date(src);
}

std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept {
  if (date.written) return date.written;
  if (date.utc) return platform().sys->sys_local_time(*date.utc);
  return std::nullopt;
}

std::optional<CivilTime> filing_month(const std::optional<CaptureDate>& in_file,
                                      std::string_view file_name, std::int64_t now) noexcept {
  if (in_file && !in_file->saved_only) {
    if (std::optional<CivilTime> t = capture_month(*in_file)) return t;
  }
  if (std::optional<CivilTime> t = name_date(file_name, now)) return t;
  if (in_file) return capture_month(*in_file);
  return std::nullopt;
}

}  // namespace qn
