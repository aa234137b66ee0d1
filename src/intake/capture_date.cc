#include "intake/capture_date.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/platform.h"

namespace qn {
namespace {

// Reads go through one cached block, so the walks below can read field by field without a
// system call each; the count of blocks loaded is the reader's whole budget, whatever the
// file says of itself.
constexpr std::size_t kBlock = 16384;
constexpr int kMaxLoads = 1024;  // 16 MiB of a file at most
constexpr int kMaxSegments = 512;
constexpr int kMaxChunks = 1024;
constexpr int kMaxBoxes = 256;                       // per list of boxes
constexpr std::int64_t kMaxExifBytes = 1024 * 1024;  // an Exif block is 64 KiB in JPEG
// Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01, both UTC.
constexpr std::int64_t kMovieEpoch = 2082844800;

class Reader {
 public:
  explicit Reader(ByteSource& src) : src_(src), size_(std::max<std::int64_t>(src.size(), 0)) {}

  std::int64_t size() const { return size_; }

  // n bytes at off, all inside the file; false outside it or once the budget is spent.
  bool read(std::int64_t off, void* out, std::size_t n) {
    if (off < 0 || off > size_ || static_cast<std::uint64_t>(n) > std::uint64_t(size_ - off)) {
      return false;
    }
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (block_at_ < 0 || off < block_at_ || off >= block_at_ + std::int64_t(block_len_)) {
        if (++loads_ > kMaxLoads) return false;
        const std::int64_t at = off - off % std::int64_t{kBlock};
        const auto len = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size_ - at));
        if (!src_.read_at(at, block_, len)) {
          block_at_ = -1;
          return false;
        }
        block_at_ = at;
        block_len_ = len;
      }
      const auto from = static_cast<std::size_t>(off - block_at_);
      const std::size_t take = std::min(n, block_len_ - from);
      std::memcpy(dst, block_ + from, take);
      dst += take;
      off += static_cast<std::int64_t>(take);
      n -= take;
    }
    return true;
  }

  // An unsigned number of n bytes (0 to 8) at off, big- or little-endian.
  bool number(std::int64_t off, std::size_t n, bool big, std::uint64_t& v) {
    unsigned char b[8];
    if (n > sizeof b || !read(off, b, n)) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[big ? i : n - 1 - i];
    return true;
  }

 private:
  ByteSource& src_;
  const std::int64_t size_;
  unsigned char block_[kBlock];
  std::int64_t block_at_ = -1;
  std::size_t block_len_ = 0;
  int loads_ = 0;
};

bool digits(const char* s, int n, int& v) {
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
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
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  return t;
}

// "+HH:MM" or "-HH:MM" in minutes east of UTC.
std::optional<int> parse_exif_offset(const char* s, std::size_t n) {
  int h = 0, m = 0;
  if (n < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !digits(s + 1, 2, h) ||
      !digits(s + 4, 2, m) || h > 23 || m > 59) {
    return std::nullopt;
  }
  return (s[0] == '-' ? -1 : 1) * (h * 60 + m);
}

// Days from 1970-01-01 to the proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CaptureDate exif_date(const CivilTime& t, std::optional<int> offset_minutes) {
  CaptureDate d;
  d.written = t;
  if (offset_minutes) {
    d.utc = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
            t.second - std::int64_t{*offset_minutes} * 60;
  }
  return d;
}

// The Exif times of one TIFF structure, which lies in [base, base + len) of the file.
// Offsets inside it count from base, and every one is checked against len before use.
class Tiff {
 public:
  Tiff(Reader& r, std::int64_t base, std::int64_t len)
      : r_(r), base_(base), len_(std::max<std::int64_t>(0, std::min(len, r.size() - base))) {}

  std::optional<CaptureDate> date() {
    unsigned char h[4];
    if (!read(0, h, 4)) return std::nullopt;
    if (h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) {
      big_ = false;
    } else if (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42) {
      big_ = true;
    } else {
      return std::nullopt;
    }
    std::uint64_t ifd0 = 0;
    if (!number(4, 4, ifd0)) return std::nullopt;
    std::optional<std::uint64_t> exif_ifd;
    scan_ifd(ifd0, &exif_ifd);
    // The Exif IFD is the only one followed, and never the one just read: no IFD, however
    // the offsets point, is visited twice.
    if (exif_ifd && *exif_ifd != ifd0) scan_ifd(*exif_ifd, nullptr);
    if (original_) return exif_date(*original_, original_offset_);
    if (plain_) return exif_date(*plain_, plain_offset_);
    return std::nullopt;
  }

 private:
  bool within(std::uint64_t off, std::uint64_t n) const {
    return off <= static_cast<std::uint64_t>(len_) && n <= static_cast<std::uint64_t>(len_) - off;
  }
  bool read(std::uint64_t off, void* out, std::size_t n) {
    return within(off, n) && r_.read(base_ + static_cast<std::int64_t>(off), out, n);
  }
  bool number(std::uint64_t off, std::size_t n, std::uint64_t& v) {
    return within(off, n) && r_.number(base_ + static_cast<std::int64_t>(off), n, big_, v);
  }

  // An ASCII value of the entry at e, up to cap bytes of it.
  std::size_t ascii(std::uint64_t e, char* out, std::size_t cap) {
    std::uint64_t type = 0, count = 0;
    if (!number(e + 2, 2, type) || !number(e + 4, 4, count) || type != 2 || count == 0) return 0;
    std::uint64_t at = e + 8;
    if (count > 4 && !number(e + 8, 4, at)) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
    return read(at, out, n) ? n : 0;
  }

  void scan_ifd(std::uint64_t off, std::optional<std::uint64_t>* exif_ifd) {
    std::uint64_t count = 0;
    if (!number(off, 2, count) || !within(off + 2, count * 12)) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t e = off + 2 + i * 12;
      std::uint64_t tag = 0;
      if (!number(e, 2, tag)) return;
      char text[32];
      switch (tag) {
        case 0x0132: set_time(plain_, text, ascii(e, text, sizeof text)); break;
        case 0x9003: set_time(original_, text, ascii(e, text, sizeof text)); break;
        case 0x9010: set_offset(plain_offset_, text, ascii(e, text, sizeof text)); break;
        case 0x9011: set_offset(original_offset_, text, ascii(e, text, sizeof text)); break;
        case 0x8769:
          if (exif_ifd) {
            std::uint64_t at = 0;
            if (number(e + 8, 4, at)) *exif_ifd = at;
          }
          break;
        default: break;
      }
    }
  }

  static void set_time(std::optional<CivilTime>& t, const char* s, std::size_t n) {
    if (!t) t = parse_exif_time(s, n);
  }
  static void set_offset(std::optional<int>& o, const char* s, std::size_t n) {
    if (!o) o = parse_exif_offset(s, n);
  }

  Reader& r_;
  const std::int64_t base_;
  const std::int64_t len_;
  bool big_ = false;
  std::optional<CivilTime> original_, plain_;  // DateTimeOriginal, DateTime
  std::optional<int> original_offset_, plain_offset_;
};

// An Exif block that some writers lead with "Exif\0\0" before its TIFF header: where the
// TIFF structure itself lies.
ExifPlace after_lead(Reader& r, std::int64_t at, std::int64_t len) {
  unsigned char lead[6];
  if (len >= 6 && r.read(at, lead, 6) && std::memcmp(lead, "Exif\0\0", 6) == 0) {
    at += 6;
    len -= 6;
  }
  return ExifPlace{at, len};
}

// Each walk below hands the Exif blocks it meets to visit, in the order they stand, until
// one gives a result: the date reader and the finder of the block share every step.
template <class Visit>
auto jpeg_exif(Reader& r, Visit& visit) -> decltype(visit(ExifPlace{})) {
  const std::int64_t end = std::min(r.size(), kCaptureHeadBytes);
  std::int64_t pos = 2;
  for (int i = 0; i < kMaxSegments && pos + 4 <= end; ++i) {
    unsigned char m[4];
    if (!r.read(pos, m, 4) || m[0] != 0xFF) return std::nullopt;
    const unsigned char marker = m[1];
    if (marker == 0xFF) {  // fill byte before a marker
      pos += 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length of their own
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data, or the end
    const std::int64_t len = m[2] << 8 | m[3];
    if (len < 2 || pos + 2 + len > r.size()) return std::nullopt;
    if (marker == 0xE1 && len >= 2 + 6) {
      unsigned char id[6];
      if (r.read(pos + 4, id, 6) && std::memcmp(id, "Exif\0", 5) == 0) {
        if (auto d = visit(ExifPlace{pos + 10, len - 8})) return d;
      }
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

template <class Visit>
auto png_exif(Reader& r, Visit& visit) -> decltype(visit(ExifPlace{})) {
  std::int64_t pos = 8;
  for (int i = 0; i < kMaxChunks && pos < kCaptureHeadBytes; ++i) {
    std::uint64_t len = 0;
    char type[4];
    if (!r.number(pos, 4, true, len) || !r.read(pos + 4, type, 4)) return std::nullopt;
    if (len > 0x7FFFFFFF || pos + 12 + static_cast<std::int64_t>(len) > r.size()) {
      return std::nullopt;
    }
    if (std::memcmp(type, "eXIf", 4) == 0) {
      return visit(after_lead(r, pos + 8, static_cast<std::int64_t>(len)));
    }
    if (std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    pos += 12 + static_cast<std::int64_t>(len);
  }
  return std::nullopt;
}

// One box of the ISO base media file format (MP4, MOV, HEIF).
struct Box {
  char type[4] = {};
  std::int64_t payload = 0;  // after the header
  std::int64_t end = 0;
  bool to_end = false;  // a top-level box of size 0, which runs to the end of the file
};

// The box whose header starts at off, which must end by limit. Size 0 is taken only at the
// top level; a size below the header or beyond limit is damage.
bool read_box(Reader& r, std::int64_t off, std::int64_t limit, bool top, Box& b) {
  std::uint64_t size = 0;
  if (limit - off < 8 || !r.number(off, 4, true, size) || !r.read(off + 4, b.type, 4)) {
    return false;
  }
  std::int64_t header = 8;
  b.to_end = false;
  if (size == 1) {
    if (limit - off < 16 || !r.number(off + 8, 8, true, size)) return false;
    header = 16;
  } else if (size == 0) {
    if (!top) return false;
    size = static_cast<std::uint64_t>(limit - off);
    b.to_end = true;
  }
  if (size < static_cast<std::uint64_t>(header) || size > static_cast<std::uint64_t>(limit - off)) {
    return false;
  }
  b.payload = off + header;
  b.end = off + static_cast<std::int64_t>(size);
  return true;
}

bool is_type(const Box& b, const char* type) { return std::memcmp(b.type, type, 4) == 0; }

// The first child of each wanted type in [from, to), in the order of wanted; false when
// the list is damaged before all were seen.
template <std::size_t N>
void find_children(Reader& r, std::int64_t from, std::int64_t to, const char* const (&wanted)[N],
                   std::optional<Box> (&found)[N]) {
  for (int i = 0; i < kMaxBoxes && from < to; ++i) {
    Box b;
    if (!read_box(r, from, to, false, b)) return;
    for (std::size_t k = 0; k < N; ++k) {
      if (!found[k] && is_type(b, wanted[k])) found[k] = b;
    }
    from = b.end;
  }
}

// The item id of the first item of type "Exif" in an iinf box.
std::optional<std::uint64_t> exif_item_id(Reader& r, const Box& iinf) {
  // Each version byte is read only where its box has room for the version and flags.
  std::uint64_t version = 0;
  if (iinf.end - iinf.payload < 4 || !r.number(iinf.payload, 1, true, version)) {
    return std::nullopt;
  }
  std::int64_t from = iinf.payload + 4 + (version == 0 ? 2 : 4);
  for (int i = 0; i < kMaxBoxes && from < iinf.end; ++i) {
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
std::optional<ItemPlace> item_place(Reader& r, const Box& iloc, std::uint64_t id) {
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

// The Exif item of a HEIF/AVIF meta box: found by its type in the item information, read
// where the item location puts it (after the image data, in the file or in idat).
std::optional<ExifPlace> heif_exif(Reader& r, const Box& meta) {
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
  const auto len = static_cast<std::int64_t>(std::min<std::uint64_t>(length, kMaxExifBytes));
  // The item starts with the offset of its TIFF header behind these four bytes.
  std::uint64_t tiff_offset = 0;
  if (len < 4 || !r.number(at, 4, true, tiff_offset) ||
      tiff_offset > static_cast<std::uint64_t>(len - 4)) {
    return std::nullopt;
  }
  const std::int64_t tiff_at = at + 4 + static_cast<std::int64_t>(tiff_offset);
  return after_lead(r, tiff_at, len - 4 - static_cast<std::int64_t>(tiff_offset));
}

// The creation time of a movie header (mvhd), UTC seconds since 1904.
std::optional<CaptureDate> movie_date(Reader& r, const Box& moov) {
  static const char* const kWanted[] = {"mvhd"};
  std::optional<Box> found[1];
  find_children(r, moov.payload, moov.end, kWanted, found);
  if (!found[0]) return std::nullopt;
  const Box& mvhd = *found[0];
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
  CaptureDate d;
  d.utc = static_cast<std::int64_t>(created) - kMovieEpoch;
  return d;
}

// The top-level boxes: a meta box (HEIF), whose Exif item goes to visit, or a movie box
// (MP4/MOV), which goes to movie, wherever it stands; the media data in between is stepped
// over by its size, never read.
template <class Visit, class Movie>
auto box_walk(Reader& r, Visit& visit, Movie& movie) -> decltype(visit(ExifPlace{})) {
  static const char* const kLeads[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
  std::int64_t off = 0;
  for (int i = 0; i < kMaxBoxes && off < r.size(); ++i) {
    Box b;
    if (!read_box(r, off, r.size(), true, b)) return std::nullopt;
    if (i == 0 && std::none_of(std::begin(kLeads), std::end(kLeads),
                               [&](const char* t) { return is_type(b, t); })) {
      return std::nullopt;
    }
    if (is_type(b, "meta")) {
      if (const std::optional<ExifPlace> place = heif_exif(r, b)) {
        if (auto d = visit(*place)) return d;
      }
    } else if (is_type(b, "moov")) {
      if (auto d = movie(b)) return d;
    }
    if (b.to_end) break;
    off = b.end;
  }
  return std::nullopt;
}

// The file's kind from its first bytes, then the walk for it.
template <class Visit, class Movie>
auto walk(Reader& r, Visit& visit, Movie& movie) -> decltype(visit(ExifPlace{})) {
  unsigned char head[8];
  if (!r.read(0, head, sizeof head)) return std::nullopt;
  if (head[0] == 0xFF && head[1] == 0xD8) return jpeg_exif(r, visit);
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return png_exif(r, visit);
  if (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0) {
    return visit(ExifPlace{0, r.size()});
  }
  return box_walk(r, visit, movie);
}

}  // namespace

FileSource::FileSource(File f) noexcept : f_(f), size_(platform().fs->fs_size(f).value_or(0)) {}

bool FileSource::read_at(std::int64_t offset, void* buf, std::size_t n) noexcept {
  Fs& fs = *platform().fs;
  if (!fs.fs_seek(f_, offset).ok()) return false;
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const IoResult got = fs.fs_read(f_, p, n);
    if (!got.status.ok() || got.bytes == 0 || got.bytes > n) return false;
    p += got.bytes;
    n -= got.bytes;
  }
  return true;
}

std::optional<CaptureDate> read_capture_date(ByteSource& src) noexcept {
  Reader r(src);
  auto visit = [&](ExifPlace p) { return Tiff(r, p.offset, p.length).date(); };
  auto movie = [&](const Box& moov) { return movie_date(r, moov); };
  return walk(r, visit, movie);
}

std::optional<CaptureDate> read_capture_date(File f) noexcept {
  FileSource src(f);
  return read_capture_date(src);
}

std::optional<ExifPlace> find_exif(ByteSource& src) noexcept {
  Reader r(src);
  // The first block that starts as a TIFF structure does; what lies behind its header is
  // for the caller to check.
  auto visit = [&](ExifPlace p) -> std::optional<ExifPlace> {
    unsigned char h[4];
    if (p.length < 8 || !r.read(p.offset, h, 4)) return std::nullopt;
    if (std::memcmp(h, "II*\0", 4) != 0 && std::memcmp(h, "MM\0*", 4) != 0) return std::nullopt;
    return p;
  };
  auto movie = [](const Box&) -> std::optional<ExifPlace> { return std::nullopt; };
  return walk(r, visit, movie);
}

std::optional<CivilTime> capture_month(const CaptureDate& date) noexcept {
  if (date.utc) {
    if (std::optional<CivilTime> t = platform().sys->sys_local_time(*date.utc)) return t;
  }
  return date.written;
}

}  // namespace qn
