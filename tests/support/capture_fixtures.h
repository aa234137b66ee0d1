// Small files that record a capture date, put together byte by byte: the TIFF structure of
// Exif (with an embedded thumbnail if wanted), and the JPEG, PNG, HEIF and MP4 files that
// carry it. Each builder lays out only what a reader of dates or thumbnails looks at; image
// data is a few filler bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::test {

class Bytes {
 public:
  explicit Bytes(bool big = true) : big_(big) {}
  Bytes& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  Bytes& u8(unsigned v) {
    out_ += static_cast<char>(v & 0xFF);
    return *this;
  }
  Bytes& num(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (big_ ? n - 1 - i : i);
      out_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  Bytes& u16(std::uint64_t v) { return num(v, 2); }
  Bytes& u32(std::uint64_t v) { return num(v, 4); }
  Bytes& u64(std::uint64_t v) { return num(v, 8); }
  std::size_t size() const { return out_.size(); }
  const std::string& str() const { return out_; }

 private:
  bool big_;
  std::string out_;
};

// One IFD entry: an ASCII value (its NUL added here), or with ascii empty a LONG.
struct IfdEntry {
  std::uint16_t tag;
  std::string ascii;
  std::uint32_t value = 0;
};

constexpr std::uint16_t kTagDateTime = 0x0132;
constexpr std::uint16_t kTagExifIfd = 0x8769;
constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint16_t kTagOffsetTimeOriginal = 0x9011;
constexpr std::uint16_t kTagMake = 0x010F;
constexpr std::uint16_t kTagThumbnailOffset = 0x0201;
constexpr std::uint16_t kTagThumbnailLength = 0x0202;

// A TIFF structure: header, IFD0 and, when exif holds entries, an Exif IFD that IFD0 points
// to; values longer than four bytes follow the IFDs. A thumbnail, when given, gets IFD1
// (IFD0's next) naming it, and lies behind the values.
inline std::string tiff(bool big, std::vector<IfdEntry> ifd0, const std::vector<IfdEntry>& exif,
                        const std::string& thumbnail = {}) {
  const std::size_t ifd0_at = 8;
  if (!exif.empty()) ifd0.push_back({kTagExifIfd, "", 0});
  const std::size_t exif_at = ifd0_at + 2 + 12 * ifd0.size() + 4;
  const std::size_t ifd1_at = exif_at + (exif.empty() ? 0 : 2 + 12 * exif.size() + 4);
  const std::size_t data_at = ifd1_at + (thumbnail.empty() ? 0 : 2 + 12 * 2 + 4);
  Bytes data(big);
  Bytes out(big);
  out.raw(big ? "MM" : "II").u16(42).u32(ifd0_at);
  auto write_ifd = [&](const std::vector<IfdEntry>& entries, std::size_t next = 0) {
    out.u16(entries.size());
    for (const IfdEntry& e : entries) {
      if (e.ascii.empty()) {
        const std::uint32_t v = e.tag == kTagExifIfd && e.value == 0 ? exif_at : e.value;
        out.u16(e.tag).u16(4).u32(1).u32(v);
        continue;
      }
      const std::string value = e.ascii + std::string(1, '\0');
      out.u16(e.tag).u16(2).u32(value.size());
      if (value.size() <= 4) {
        out.raw(value + std::string(4 - value.size(), '\0'));
      } else {
        out.u32(data_at + data.size());
        data.raw(value);
      }
    }
    out.u32(next);
  };
  write_ifd(ifd0, thumbnail.empty() ? 0 : ifd1_at);
  if (!exif.empty()) write_ifd(exif);
  if (!thumbnail.empty()) {
    // The ASCII values are all placed by now: the thumbnail follows them.
    const std::size_t thumb_at = data_at + data.size();
    write_ifd({{kTagThumbnailOffset, "", static_cast<std::uint32_t>(thumb_at)},
               {kTagThumbnailLength, "", static_cast<std::uint32_t>(thumbnail.size())}});
    data.raw(thumbnail);
  }
  return out.str() + data.str();
}

// A JPEG: SOI, a JFIF APP0, the Exif APP1 holding tiff_bytes, a table, scan data, EOI.
inline std::string jpeg(const std::string& tiff_bytes) {
  Bytes b;
  b.u8(0xFF).u8(0xD8);
  b.u8(0xFF).u8(0xE0).u16(16).raw(std::string("JFIF\0", 5)).u8(1).u8(1).u8(0).u16(1).u16(1);
  b.u8(0).u8(0);
  b.u8(0xFF).u8(0xE1).u16(2 + 6 + tiff_bytes.size()).raw(std::string("Exif\0\0", 6));
  b.raw(tiff_bytes);
  b.u8(0xFF).u8(0xDB).u16(2 + 5).raw("qtabl");
  b.u8(0xFF).u8(0xDA).u16(2 + 4).raw("scan").raw("\x12\x34\x56");
  b.u8(0xFF).u8(0xD9);
  return b.str();
}

inline std::string png_chunk(std::string_view type, const std::string& data) {
  Bytes b;
  b.u32(data.size()).raw(type).raw(data).u32(0);  // the CRC is not read
  return b.str();
}

// A PNG: signature, IHDR, eXIf holding exif_bytes (a TIFF structure), IDAT, IEND.
inline std::string png(const std::string& exif_bytes) {
  Bytes ihdr;
  ihdr.u32(1).u32(1).u8(8).u8(2).u8(0).u8(0).u8(0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr.str()) +
         png_chunk("eXIf", exif_bytes) + png_chunk("IDAT", "pixels") + png_chunk("IEND", "");
}

inline std::string box(std::string_view type, const std::string& payload) {
  Bytes b;
  b.u32(8 + payload.size()).raw(type).raw(payload);
  return b.str();
}

// A box with a version and flags before its payload.
inline std::string full_box(std::string_view type, unsigned version, const std::string& payload) {
  Bytes b;
  b.u8(version).u8(0).u8(0).u8(0).raw(payload);
  return box(type, b.str());
}

// A HEIC: ftyp, meta (hdlr, iinf with an image item 1 and an Exif item 2, iloc), mdat with
// the image's bytes first and the Exif item behind them. iloc_version 1 also gives each
// item its construction method (0, offsets in the file).
inline std::string heic(const std::string& tiff_bytes, unsigned iloc_version = 0,
                        const std::string& image = "image data of some length") {
  const std::string ftyp = box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  Bytes item;
  item.u32(6).raw(std::string("Exif\0\0", 6)).raw(tiff_bytes);
  auto infe = [](std::uint16_t id, std::string_view type) {
    Bytes b;
    b.u16(id).u16(0).raw(type).raw(std::string(1, '\0'));
    return full_box("infe", 2, b.str());
  };
  Bytes iinf_payload;
  iinf_payload.u16(2);
  const std::string iinf =
      full_box("iinf", 0, iinf_payload.str() + infe(1, "hvc1") + infe(2, "Exif"));
  const std::string hdlr =
      full_box("hdlr", 0, std::string(4, '\0') + "pict" + std::string(12, '\0') + '\0');
  auto meta_with = [&](std::uint32_t image_at, std::uint32_t exif_at) {
    Bytes iloc;
    iloc.u8(0x44).u8(0x00).u16(2);
    iloc.u16(1);
    if (iloc_version >= 1) iloc.u16(0);
    iloc.u16(0).u16(1).u32(image_at).u32(image.size());
    iloc.u16(2);
    if (iloc_version >= 1) iloc.u16(0);
    iloc.u16(0).u16(1).u32(exif_at).u32(item.size());
    return full_box("meta", 0, hdlr + iinf + full_box("iloc", iloc_version, iloc.str()));
  };
  const std::size_t meta_size = meta_with(0, 0).size();
  const std::size_t image_at = ftyp.size() + meta_size + 8;
  const std::size_t exif_at = image_at + image.size();
  return ftyp + meta_with(image_at, exif_at) + box("mdat", image + item.str());
}

// An MP4 with its movie box at the end, behind media data announced by a 64-bit size.
// created: seconds since 1904-01-01 UTC; version 1 writes them in 64 bits.
inline std::string mp4_moov_last(std::uint64_t created, unsigned version = 0) {
  const std::string ftyp = box("ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20));
  Bytes mdat;
  const std::string media(300, '\x5a');
  mdat.u32(1).raw("mdat").u64(16 + media.size()).raw(media);
  Bytes mvhd;
  if (version == 1) {
    mvhd.u64(created).u64(created).u32(1000).u64(5000);
  } else {
    mvhd.u32(created).u32(created).u32(1000).u32(5000);
  }
  mvhd.raw(std::string(80, '\0'));
  const std::string moov = box("moov", full_box("mvhd", version, mvhd.str()) + box("trak", ""));
  return ftyp + mdat.str() + moov;
}

}  // namespace qn::test
