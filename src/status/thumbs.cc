#include "status/thumbs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

using Bytes = std::span<const unsigned char>;

bool starts(Bytes b, std::size_t at, std::string_view s) {
  if (b.size() < at + s.size()) return false;
  return std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, unsigned char u) { return static_cast<unsigned char>(c) == u; });
}

// Reads of the Exif block's integers in its own byte order, within its bounds. Positions
// are 64-bit and checked by subtraction, so no offset the block names wraps past its end.
struct Tiff {
  Bytes b;
  bool little = false;
  bool u16(std::uint64_t at, std::uint32_t& out) const {
    if (at > b.size() || b.size() - at < 2) return false;
    const auto i = static_cast<std::size_t>(at);
    out = little ? b[i] | (b[i + 1] << 8) : (b[i] << 8) | b[i + 1];
    return true;
  }
  bool u32(std::uint64_t at, std::uint32_t& out) const {
    std::uint32_t hi = 0, lo = 0;
    if (!u16(at, little ? lo : hi) || !u16(at + 2, little ? hi : lo)) return false;
    out = (hi << 16) | lo;
    return true;
  }
};

constexpr std::uint32_t kTagThumbOffset = 0x0201;  // JPEGInterchangeFormat
constexpr std::uint32_t kTagThumbLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr std::uint32_t kIfdEntriesMax = 1000;     // more is not an IFD a camera wrote

// The value of a SHORT or LONG entry of one count.
bool entry_value(const Tiff& t, std::uint64_t entry, std::uint32_t& out) {
  std::uint32_t type = 0, count = 0;
  if (!t.u16(entry + 2, type) || !t.u32(entry + 4, count) || count != 1) return false;
  if (type == 3) return t.u16(entry + 8, out);
  if (type == 4) return t.u32(entry + 8, out);
  return false;
}

// The Exif thumbnail of a JPEG whose first bytes are head, as a range of the file.
std::optional<ByteRange> jpeg_exif_thumbnail(Bytes head) {
  std::size_t at = 2;  // after SOI
  while (at + 4 <= head.size()) {
    if (head[at] != 0xFF) return std::nullopt;
    const unsigned char marker = head[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the image data: no more
    const std::size_t len = (head[at + 2] << 8) | head[at + 3];
    if (len < 2 || len - 2 > head.size() - (at + 4)) return std::nullopt;  // cut short
    // The segment's own bytes: its signature and the block behind it are looked for there
    // alone, so a length shorter than the signature gives nothing.
    const Bytes body = head.subspan(at + 4, len - 2);
    if (marker == 0xE1 && starts(body, 0, std::string_view("Exif\0\0", 6))) {
      if (std::optional<ByteRange> r = exif_thumbnail(body.subspan(6))) {
        r->offset += static_cast<std::int64_t>(at + 4 + 6);
        return r;
      }
    }
    at += 2 + len;
  }
  return std::nullopt;
}

// Whether r names some bytes, all of them within the first size bytes.
bool within(const ByteRange& r, std::int64_t size) {
  return r.offset >= 0 && r.length > 0 && r.offset <= size && r.length <= size - r.offset;
}

// Bytes in memory as a source, for the Exif walk over a file's head.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(Bytes b) : b_(b) {}
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(b_.size()); }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > b_.size() ||
        n > b_.size() - static_cast<std::size_t>(offset)) {
      return false;
    }
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(offset), n,
                static_cast<unsigned char*>(buf));
    return true;
  }

 private:
  Bytes b_;
};

// No Exif block a camera writes comes near this; a larger one is not read for a thumbnail.
constexpr std::int64_t kExifReadMax = 1024 * 1024;

// The Exif thumbnail of a HEIF file, as a range of it: its Exif item is read where the
// file's boxes put it, and IFD1 read as in a JPEG's block.
std::optional<ByteRange> heif_exif_thumbnail(ByteSource& src) noexcept {
  const std::optional<ExifPlace> place = find_exif(src);
  if (!place || place->offset < 0 || place->length <= 0 || place->length > kExifReadMax) {
    return std::nullopt;
  }
  std::string block;
  try {
    block.resize(static_cast<std::size_t>(place->length));
  } catch (...) {
    return std::nullopt;  // no memory for it: a tile
  }
  if (!src.read_at(place->offset, block.data(), block.size())) return std::nullopt;
  const Bytes b{reinterpret_cast<const unsigned char*>(block.data()), block.size()};
  std::optional<ByteRange> r = exif_thumbnail(b);
  // Only a thumbnail that is itself a JPEG is shown as one.
  if (!r || !within(*r, place->length) ||
      sniff_kind(b.subspan(static_cast<std::size_t>(r->offset),
                           static_cast<std::size_t>(r->length))) != FileKind::jpeg) {
    return std::nullopt;
  }
  r->offset += place->offset;
  return r;
}

struct Cached {
  std::string path;
  FileStamp stamp;
  PictureInfo info;
};

struct PictureCache {
  std::mutex mu;
  std::map<std::uint64_t, Cached> by_entry;
};

PictureCache& cache() {
  static NoDestructor<PictureCache> c;
  return *c;
}

// Reads up to n bytes at offset onto the end of out; false when fewer are there or a read
// fails.
bool read_at(File f, std::int64_t offset, std::size_t n, std::string& out) {
  Fs& fs = *platform().fs;
  const std::size_t start = out.size();
  out.resize(start + n);
  if (!fs.fs_seek(f, offset).ok()) return false;
  std::size_t got = 0;
  while (got < n) {
    const IoResult r = fs.fs_read(f, out.data() + start + got, n - got);
    if (!r.status.ok() || r.bytes == 0) break;
    got += r.bytes;
  }
  out.resize(start + got);
  return got == n;
}

Bytes bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The file of entry, opened only when it is still what was saved.
File open_saved(const StatusEvent& entry) {
  if (entry.path.empty() || !entry.stamp.known) return File{};
  if (!(file_stamp(entry.path) == entry.stamp)) return File{};
  return platform().fs->fs_open_read(entry.path);
}

}  // namespace

FileKind sniff_kind(Bytes h) noexcept {
  if (starts(h, 0, "\xFF\xD8\xFF")) return FileKind::jpeg;
  if (starts(h, 0, "\x89PNG\r\n\x1A\n")) return FileKind::png;
  if (starts(h, 0, "GIF87a") || starts(h, 0, "GIF89a")) return FileKind::gif;
  if (starts(h, 0, "RIFF") && starts(h, 8, "WEBP")) return FileKind::webp;
  if (starts(h, 0, "RIFF") && starts(h, 8, "AVI ")) return FileKind::video;
  if (starts(h, 0, "\x1A\x45\xDF\xA3")) return FileKind::video;  // Matroska, WebM
  if (starts(h, 4, "ftyp")) {
    // The major brand says what the ISO media file holds: a still image or a film.
    for (const char* brand :
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
      if (starts(h, 8, brand)) return FileKind::heif;
    }
    return FileKind::video;
  }
  return FileKind::other;
}

std::string_view served_type(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::jpeg: return "image/jpeg";
    case FileKind::png: return "image/png";
    case FileKind::gif: return "image/gif";
    case FileKind::webp: return "image/webp";
    case FileKind::heif:
    case FileKind::video:
    case FileKind::other: break;
  }
  return {};
}

std::string_view kind_word(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::jpeg:
    case FileKind::png:
    case FileKind::gif:
    case FileKind::webp: return "image";
    case FileKind::heif: return "heif";
    case FileKind::video: return "video";
    case FileKind::other: break;
  }
  return "other";
}

std::optional<ByteRange> exif_thumbnail(Bytes tiff_bytes) noexcept {
  Tiff t{tiff_bytes};
  if (starts(tiff_bytes, 0, std::string_view("II*\0", 4))) {
    t.little = true;
  } else if (!starts(tiff_bytes, 0, std::string_view("MM\0*", 4))) {
    return std::nullopt;
  }
  std::uint32_t ifd0 = 0, n0 = 0, ifd1 = 0, n1 = 0;
  if (!t.u32(4, ifd0) || !t.u16(ifd0, n0) || n0 > kIfdEntriesMax) return std::nullopt;
  if (!t.u32(std::uint64_t{ifd0} + 2 + 12 * std::uint64_t{n0}, ifd1) || ifd1 == 0 || ifd1 == ifd0)
    return std::nullopt;
  if (!t.u16(ifd1, n1) || n1 > kIfdEntriesMax) return std::nullopt;
  std::optional<std::uint32_t> offset, length;
  for (std::uint32_t i = 0; i < n1; ++i) {
    const std::uint64_t e = std::uint64_t{ifd1} + 2 + 12 * std::uint64_t{i};
    std::uint32_t tag = 0, v = 0;
    if (!t.u16(e, tag)) return std::nullopt;
    if ((tag == kTagThumbOffset || tag == kTagThumbLength) && entry_value(t, e, v)) {
      (tag == kTagThumbOffset ? offset : length) = v;
    }
  }
  if (!offset || !length || *length == 0) return std::nullopt;
  if (std::uint64_t{*offset} + *length > tiff_bytes.size()) return std::nullopt;
  return ByteRange{*offset, *length};
}

ThumbPlan plan_thumb(Bytes head, std::int64_t size, ByteSource* file) noexcept {
  ThumbPlan plan;
  plan.kind = sniff_kind(head);
  if (plan.kind == FileKind::heif) {
    SpanSource in_head(head);
    const std::optional<ByteRange> r = heif_exif_thumbnail(file ? *file : in_head);
    if (r && within(*r, size)) {
      plan.picture = r;
      plan.embedded = true;
    }
    return plan;
  }
  if (plan.kind == FileKind::jpeg) {
    const std::optional<ByteRange> r = jpeg_exif_thumbnail(head);
    // Only a thumbnail that is itself a JPEG is shown as one: its own bytes say so, looked
    // at only where they were read.
    if (r && within(*r, size) && within(*r, static_cast<std::int64_t>(head.size())) &&
        sniff_kind(head.subspan(static_cast<std::size_t>(r->offset),
                                static_cast<std::size_t>(r->length))) == FileKind::jpeg) {
      plan.picture = r;
      plan.embedded = true;
      return plan;
    }
  }
  if (!served_type(plan.kind).empty() && size > 0 && size <= kThumbWholeMax) {
    plan.picture = ByteRange{0, size};
  }
  return plan;
}

std::optional<ServedPicture> read_picture(const StatusEvent& entry, PictureUse use,
                                          PictureLead lead) {
  Fs& fs = *platform().fs;
  File f = open_saved(entry);
  if (!f.valid()) return std::nullopt;
  std::optional<ServedPicture> out;
  try {
    const std::int64_t size = entry.stamp.size;
    std::string head;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(kThumbHeadBytes)));
    std::optional<ByteRange> range;
    std::string_view type;
    FileSource whole(f);
    if (read_at(f, 0, want, head)) {
      const ThumbPlan plan = plan_thumb(bytes_of(head), size, &whole);
      if (use == PictureUse::thumbnail) {
        range = plan.picture;
        type = plan.embedded ? served_type(FileKind::jpeg) : served_type(plan.kind);
      } else if (!served_type(plan.kind).empty() && size <= kPictureServedMax) {
        range = ByteRange{0, size};
        type = served_type(plan.kind);
      }
    }
    head = std::string();  // not held beside a whole image
    if (range && !type.empty()) {
      const auto n = static_cast<std::size_t>(range->length);
      ServedPicture p;
      p.type = type;
      if (lead) p.bytes = lead(type, n);
      const std::size_t at = p.bytes.size();
      // The bytes served must be what was planned, of their own signature; a size other
      // than the one saved means the file is being changed under us.
      if (read_at(f, range->offset, n, p.bytes) && fs.fs_size(f) == size &&
          served_type(sniff_kind(bytes_of(p.bytes).subspan(at))) == type) {
        out = std::move(p);
      }
    }
  } catch (...) {
    out.reset();  // no memory for the picture: it is not served
  }
  fs.fs_close(f);
  return out;
}

PictureInfo picture_info(const StatusEvent& entry) {
  PictureInfo gone{"gone", false, false};
  if (entry.path.empty() || !entry.stamp.known) return gone;
  // A stat per entry and look: a file replaced since is seen at once.
  if (!(file_stamp(entry.path) == entry.stamp)) return gone;
  PictureCache& c = cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.by_entry.find(entry.entry);
    if (it != c.by_entry.end() && it->second.stamp == entry.stamp && it->second.path == entry.path)
      return it->second.info;
  }
  PictureInfo info = gone;
  File f = platform().fs->fs_open_read(entry.path);
  if (f.valid()) {
    std::string head;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(entry.stamp.size, static_cast<std::int64_t>(kThumbHeadBytes)));
    FileSource whole(f);
    if (read_at(f, 0, want, head)) {
      const ThumbPlan plan = plan_thumb(bytes_of(head), entry.stamp.size, &whole);
      info.kind = kind_word(plan.kind);
      info.thumbnail = plan.picture.has_value();
      info.whole = !served_type(plan.kind).empty() && entry.stamp.size <= kPictureServedMax;
    }
    platform().fs->fs_close(f);
  }
  std::lock_guard lock(c.mu);
  // Entries leave the list in the order they came: the oldest numbers go first.
  while (c.by_entry.size() >= 2 * kStatusRecentMax) c.by_entry.erase(c.by_entry.begin());
  c.by_entry[entry.entry] = Cached{entry.path, entry.stamp, info};
  return info;
}

}  // namespace qn
