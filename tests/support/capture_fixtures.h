// Small files that record a capture date, put together byte by byte: the TIFF structure of
// Exif (with an embedded thumbnail if wanted), XMP packets, and the JPEG, PNG, WebP, HEIF,
// MP4/MOV and Matroska files that carry them. Each builder lays out only what a reader of dates or
// thumbnails looks at; image data is a few filler bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
constexpr std::uint16_t kTagDateTimeDigitized = 0x9004;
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

// An XMP packet whose description gives each (property, value): as attributes, or with
// elements = true as elements of their own.
inline std::string xmp(const std::vector<std::pair<std::string, std::string>>& props,
                       bool elements = false) {
  std::string out =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      " <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
      "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" xmp:CreatorTool=\"Editor 1.0\"";
  if (!elements) {
    for (const auto& [name, value] : props) out += "\n   " + name + "=\"" + value + "\"";
    out += "/>\n";
  } else {
    out += ">\n";
    for (const auto& [name, value] : props) {
      out += "   <" + name + ">" + value + "</" + name + ">\n";
    }
    out += " </rdf:Description>\n";
  }
  return out + "</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// A JPEG: SOI, a JFIF APP0, the Exif APP1 holding tiff_bytes (none when empty), an XMP APP1
// holding xmp_packet (none when empty), a table, scan data, EOI.
inline std::string jpeg(const std::string& tiff_bytes, const std::string& xmp_packet = {}) {
  Bytes b;
  b.u8(0xFF).u8(0xD8);
  b.u8(0xFF).u8(0xE0).u16(16).raw(std::string("JFIF\0", 5)).u8(1).u8(1).u8(0).u16(1).u16(1);
  b.u8(0).u8(0);
  if (!tiff_bytes.empty()) {
    b.u8(0xFF).u8(0xE1).u16(2 + 6 + tiff_bytes.size()).raw(std::string("Exif\0\0", 6));
    b.raw(tiff_bytes);
  }
  if (!xmp_packet.empty()) {
    const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
    b.u8(0xFF).u8(0xE1).u16(2 + id.size() + xmp_packet.size()).raw(id).raw(xmp_packet);
  }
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

// A PNG: signature, IHDR, an iTXt of XMP holding xmp_packet (none when empty), eXIf holding
// exif_bytes (a TIFF structure; none when empty), IDAT, IEND.
inline std::string png(const std::string& exif_bytes, const std::string& xmp_packet = {}) {
  Bytes ihdr;
  ihdr.u32(1).u32(1).u8(8).u8(2).u8(0).u8(0).u8(0);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr.str());
  if (!xmp_packet.empty()) {
    // keyword, NUL, not compressed, method 0, no language tag, no translated keyword
    out += png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp_packet);
  }
  if (!exif_bytes.empty()) out += png_chunk("eXIf", exif_bytes);
  return out + png_chunk("IDAT", "pixels") + png_chunk("IEND", "");
}

// A WebP (RIFF "WEBP", an extended-format VP8X chunk, the image, then EXIF and XMP chunks
// as writers put them behind it; either left out when empty). exif_lead: the EXIF chunk
// starts with "Exif\0\0", as some writers do.
inline std::string webp(const std::string& exif_bytes, const std::string& xmp_packet = {},
                        bool exif_lead = false) {
  Bytes chunks(false);
  auto chunk = [&](std::string_view type, const std::string& data) {
    chunks.raw(type).u32(data.size()).raw(data);
    if (data.size() % 2 != 0) chunks.u8(0);
  };
  chunk("VP8X", std::string("\x2c\0\0\0\0\0\0\0\0\0", 10));
  chunk("VP8 ", "odd image data");
  chunk("ALPH", "a");  // an odd size, padded
  if (!exif_bytes.empty())
    chunk("EXIF", (exif_lead ? std::string("Exif\0\0", 6) : "") + exif_bytes);
  if (!xmp_packet.empty()) chunk("XMP ", xmp_packet);
  Bytes out(false);
  out.raw("RIFF").u32(4 + chunks.size()).raw("WEBP").raw(chunks.str());
  return out.str();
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
                        const std::string& image = "image data of some length",
                        const std::string& xmp_packet = {}) {
  const std::string ftyp = box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  Bytes item;
  item.u32(6).raw(std::string("Exif\0\0", 6)).raw(tiff_bytes);
  auto infe = [](std::uint16_t id, std::string_view type) {
    Bytes b;
    b.u16(id).u16(0).raw(type).raw(std::string(1, '\0'));
    return full_box("infe", 2, b.str());
  };
  const bool with_xmp = !xmp_packet.empty();
  Bytes iinf_payload;
  iinf_payload.u16(with_xmp ? 3 : 2);
  std::string items = infe(1, "hvc1") + infe(2, "Exif");
  if (with_xmp) {
    Bytes b;
    b.u16(3).u16(0).raw("mime").raw(std::string("XMP\0application/rdf+xml\0", 24));
    items += full_box("infe", 2, b.str());
  }
  const std::string iinf = full_box("iinf", 0, iinf_payload.str() + items);
  const std::string hdlr =
      full_box("hdlr", 0, std::string(4, '\0') + "pict" + std::string(12, '\0') + '\0');
  auto meta_with = [&](std::uint32_t image_at, std::uint32_t exif_at) {
    Bytes iloc;
    iloc.u8(0x44).u8(0x00).u16(with_xmp ? 3 : 2);
    iloc.u16(1);
    if (iloc_version >= 1) iloc.u16(0);
    iloc.u16(0).u16(1).u32(image_at).u32(image.size());
    iloc.u16(2);
    if (iloc_version >= 1) iloc.u16(0);
    iloc.u16(0).u16(1).u32(exif_at).u32(item.size());
    if (with_xmp) {
      iloc.u16(3);
      if (iloc_version >= 1) iloc.u16(0);
      iloc.u16(0).u16(1).u32(exif_at + item.size()).u32(xmp_packet.size());
    }
    return full_box("meta", 0, hdlr + iinf + full_box("iloc", iloc_version, iloc.str()));
  };
  const std::size_t meta_size = meta_with(0, 0).size();
  const std::size_t image_at = ftyp.size() + meta_size + 8;
  const std::size_t exif_at = image_at + image.size();
  return ftyp + meta_with(image_at, exif_at) + box("mdat", image + item.str() + xmp_packet);
}

// An MP4 with its movie box at the end, behind media data announced by a 64-bit size.
// created: seconds since 1904-01-01 UTC; version 1 writes them in 64 bits.
// creation_date: with it, the movie box also holds QuickTime metadata (meta with hdlr "mdta",
// keys and ilst) giving it as the creation date; iso_meta writes that meta box with a
// version and flags, as ISO files do.
inline std::string mp4_moov_last(std::uint64_t created, unsigned version = 0,
                                 const std::string& creation_date = {}, bool iso_meta = false) {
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
  std::string meta;
  if (!creation_date.empty()) {
    const std::string hdlr =
        full_box("hdlr", 0, std::string(4, '\0') + "mdta" + std::string(12, '\0') + '\0');
    Bytes keys;
    const std::string other = "com.apple.quicktime.make";
    const std::string wanted = "com.apple.quicktime.creationdate";
    keys.u32(2).u32(8 + other.size()).raw("mdta").raw(other);
    keys.u32(8 + wanted.size()).raw("mdta").raw(wanted);
    Bytes make_value, date_value;
    make_value.u32(1).u32(0).raw("Phone");
    date_value.u32(1).u32(0).raw(creation_date);
    const std::string item1 = box(std::string("\0\0\0\1", 4), box("data", make_value.str()));
    const std::string item2 = box(std::string("\0\0\0\2", 4), box("data", date_value.str()));
    const std::string children =
        hdlr + full_box("keys", 0, keys.str()) + box("ilst", item1 + item2);
    meta = iso_meta ? full_box("meta", 0, children) : box("meta", children);
  }
  const std::string moov =
      box("moov", full_box("mvhd", version, mvhd.str()) + box("trak", "") + meta);
  return ftyp + mdat.str() + moov;
}

// An EBML element: its id as written (with its length marker), an 8-byte size, the payload.
inline std::string ebml(std::uint32_t id, const std::string& payload) {
  Bytes b;
  if (id > 0xFFFFFF) b.u32(id);
  else if (id > 0xFFFF) b.u8(id >> 16).u16(id & 0xFFFF);
  else if (id > 0xFF) b.u16(id);
  else b.u8(id);
  b.u8(0x01).num(payload.size(), 7);
  return b.str() + payload;
}

// A WebM file: EBML header, a Segment with a SeekHead, Info (with DateUTC, nanoseconds since
// 2001-01-01 UTC, when given) and a Cluster of filler.
inline std::string webm(std::optional<std::int64_t> date_ns) {
  Bytes date;
  if (date_ns) date.u64(static_cast<std::uint64_t>(*date_ns));
  const std::string header = ebml(0x1A45DFA3, ebml(0x4282, "webm"));
  std::string info = ebml(0x2AD7B1, std::string("\x0f\x42\x40", 3));  // TimestampScale
  if (date_ns) info += ebml(0x4461, date.str());
  info += ebml(0x4D80, "muxer");
  const std::string segment = ebml(0x114D9B74, std::string(20, '\0')) + ebml(0x1549A966, info) +
                              ebml(0x1F43B675, std::string(200, 'c'));
  return header + ebml(0x18538067, segment);
}

}  // namespace qn::test
