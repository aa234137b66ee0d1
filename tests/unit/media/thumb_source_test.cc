/*
 * Tests how a file's bytes become a FileKind, a served content type and a ThumbPlan, which names
 * the byte range to show as the thumbnail or none when a tile is due. The first tests use
 * ready-made fixtures and one hand-written TIFF block. The later ones build JPEG and HEIF files
 * from layout structs whose offsets, counts and lengths can be set to false values while the bytes
 * stay in place. Those files go through ExactBytes, which holds just the file's bytes and
 * remembers any read asked outside them, so a test can check the plan and the reads behind it
 * together.
 */
#include "media/thumb_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/capture_fixtures.h"
#include "support/thumb_fixtures.h"

namespace qn {
namespace {

using test::bytes;
using test::exif_heic;
using test::exif_jpeg;
using test::kPng;
using test::kScan;
using test::kThumb;
using test::plain_jpeg;

// A kind with an empty type is one not served as an image: HEIF, video and everything
// unrecognised. The row names never reach the code under test, so the HTML row shows that only the
// bytes count, and the two-byte row that FF D8 alone is not enough for a JPEG.
TEST(Thumbs, ContentTypeComesFromTheSignatureOnly) {
  struct Row {
    const char* name;
    // Heads with zero bytes inside are built with an explicit length, since a plain literal would
    // end at the first zero. Their literals are split after \x18 and \x14 because a hex escape
    // takes every hex digit that follows and would swallow the f of "ftyp".
    std::string head;
    FileKind kind;
    std::string_view type;
  } rows[] = {
      {"jpeg", plain_jpeg(), FileKind::jpeg, "image/jpeg"},
      {"png", kPng, FileKind::png, "image/png"},
      {"gif", "GIF89a\x01\x00", FileKind::gif, "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), FileKind::webp, "image/webp"},
      {"heic",
       std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0mif1heic",
                   24),
       FileKind::heif, ""},
      {"mp4",
       std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0isommp42",
                   24),
       FileKind::video, ""},
      {"mov",
       std::string("\0\0\0\x14"
                   "ftypqt  \0\0\0\0",
                   16),
       FileKind::video, ""},
      {"avi",
       std::string("RIFF\x10\0\0\0"
                   "AVI LIST",
                   16),
       FileKind::video, ""},
      {"webm", std::string("\x1A\x45\xDF\xA3\x01", 5), FileKind::video, ""},
      {"html named .jpg", "<!DOCTYPE html><script>x()</script>", FileKind::other, ""},
      {"svg", "<svg xmlns='x'><script/></svg>", FileKind::other, ""},
      {"two bytes of a jpeg", "\xFF\xD8", FileKind::other, ""},
      {"empty", "", FileKind::other, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sniff_kind(bytes(r.head)), r.kind);
    EXPECT_EQ(served_type(r.kind), r.type);
  }
}

// The order of choice is an embedded JPEG thumbnail at any file size, then the whole file if it is
// a JPEG or PNG of modest size, then no picture. A HEIF file never falls back to itself, however
// small, because it has no served type.
TEST(Thumbs, PlanTakesTheExifThumbnailElseTheSmallImageElseATile) {
  const std::string exif = exif_jpeg();
  // Found in the whole file, so the expected offset counts from the file's first byte, not from
  // the TIFF header that the Exif offsets count from.
  const std::int64_t thumb_at = static_cast<std::int64_t>(exif.find(kThumb));
  const std::string heic = exif_heic(false, kThumb);
  const std::string heic_mm = exif_heic(true, kThumb);
  // The cast is needed because ByteRange is filled with braces, which refuse an implicit narrowing
  // from the unsigned size_t.
  auto size_of = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
  const ByteRange heic_thumb{static_cast<std::int64_t>(heic.find(kThumb)), size_of(kThumb)};
  const ByteRange heic_mm_thumb{static_cast<std::int64_t>(heic_mm.find(kThumb)), size_of(kThumb)};
  // Its Exif item's last bytes (the thumbnail's end) are not in the file.
  const std::string heic_cut = heic.substr(0, heic.size() - 3);
  // The item's first four bytes put its TIFF header far beyond the item.
  std::string heic_far = heic;
  // The last match is the item's own signature; the letters "Exif" also serve as the item's type
  // earlier in such a file. The four bytes before it are the big-endian lead, which becomes
  // 0xFFFFFFF0, about 4 GiB.
  heic_far.replace(heic_far.rfind(std::string("Exif\0\0", 6)) - 4, 4, "\xFF\xFF\xFF\xF0");
  struct Row {
    const char* name;
    std::string file;
    // Kept apart from file because the planner may hold only the beginning of a larger file. Rows
    // set it above kThumbWholeMax to test the size limit without building that many bytes.
    std::int64_t size;  // as the file system says
    FileKind kind;
    // Empty means a tile. A range with embedded false covers the whole file, from 0 to its size.
    std::optional<ByteRange> picture;
    bool embedded;
  } rows[] = {
      {"jpeg with an exif thumbnail", exif, static_cast<std::int64_t>(exif.size()), FileKind::jpeg,
       ByteRange{thumb_at, static_cast<std::int64_t>(kThumb.size())}, true},
      {"large jpeg with one: still the thumbnail", exif, kThumbWholeMax * 3, FileKind::jpeg,
       ByteRange{thumb_at, static_cast<std::int64_t>(kThumb.size())}, true},
      {"jpeg without one: the image itself", plain_jpeg(),
       static_cast<std::int64_t>(plain_jpeg().size()), FileKind::jpeg,
       ByteRange{0, static_cast<std::int64_t>(plain_jpeg().size())}, false},
      {"large jpeg without one: a tile", plain_jpeg(), kThumbWholeMax + 1, FileKind::jpeg,
       std::nullopt, false},
      {"thumbnail running past its block", exif_jpeg(0, 400), kThumbWholeMax + 1, FileKind::jpeg,
       std::nullopt, false},
      {"thumbnail that is no jpeg", exif_jpeg(4), kThumbWholeMax + 1, FileKind::jpeg, std::nullopt,
       false},
      {"png", kPng, static_cast<std::int64_t>(kPng.size()), FileKind::png,
       ByteRange{0, static_cast<std::int64_t>(kPng.size())}, false},
      {"html named .jpg", "<html><body>x</body></html>", 27, FileKind::other, std::nullopt, false},
      // Cut inside the Exif block: its thumbnail is not there, the part is a JPEG still.
      {"truncated jpeg", exif.substr(0, 30), 30, FileKind::jpeg, ByteRange{0, 30}, false},
      {"heic with an exif thumbnail", heic, size_of(heic), FileKind::heif, heic_thumb, true},
      {"heic in big-endian order, large", heic_mm, kThumbWholeMax * 3, FileKind::heif,
       heic_mm_thumb, true},
      {"heic whose exif has no thumbnail: a tile", exif_heic(false, ""),
       size_of(exif_heic(false, "")), FileKind::heif, std::nullopt, false},
      {"heic whose thumbnail is no jpeg", exif_heic(false, "GIF89a" + std::string(40, 'g')),
       kThumbWholeMax + 1, FileKind::heif, std::nullopt, false},
      {"heic cut inside its exif item", heic_cut, size_of(heic_cut), FileKind::heif, std::nullopt,
       false},
      {"heic whose exif item points past itself", heic_far, size_of(heic_far), FileKind::heif,
       std::nullopt, false},
      {"heic with its exif item beyond what is read",
       exif_heic(false, kThumb, std::string(300, 'i')).substr(0, 250), kThumbWholeMax,
       FileKind::heif, std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // No ByteSource is passed, so the plan can rest only on the bytes given. That is why the last
    // row, cut to 250 bytes before its Exif item, must end in a tile.
    const ThumbPlan p = plan_thumb(bytes(r.file), r.size);
    EXPECT_EQ(p.kind, r.kind);
    EXPECT_EQ(p.picture, r.picture);
    EXPECT_EQ(p.embedded, r.embedded);
  }
}

// Calls exif_thumbnail directly on a TIFF block, so the ranges count from the block's start. The
// thumbnail here is sixteen x characters and is still reported: this step finds the range and does
// not ask for a JPEG signature.
TEST(Thumbs, ExifInEitherByteOrderAndBrokenOnes) {
  // The same IFD1 in big-endian order.
  std::string mm("MM\0*\0\0\0\x08\0\0\0\0\0\x0E\0\x02", 16);
  // The 16 bytes so far are the header (IFD0 at 8), IFD0 with no entries, its link to IFD1 at 14,
  // and IFD1's count of 2. This first entry, tag 0x0201, gives the thumbnail's offset, 0x2C = 44.
  mm += std::string("\x02\x01\0\x04\0\0\0\x01\0\0\0\x2C", 12);
  // Tag 0x0202 gives the thumbnail's length, 0x10 = 16.
  mm += std::string("\x02\x02\0\x04\0\0\0\x01\0\0\0\x10", 12);
  // Four zero bytes end the chain of IFDs. With 16 + 12 + 12 + 4 bytes before it, the thumbnail
  // starts at 44 as its entry says, and the block is 60 bytes long.
  mm += std::string(4, '\0') + std::string(16, 'x');
  EXPECT_EQ(exif_thumbnail(bytes(mm)), (ByteRange{44, 16}));
  // Cut at 50, the entries are whole but the thumbnail would run from 44 to 60.
  EXPECT_FALSE(exif_thumbnail(bytes(mm.substr(0, 50)))) << "thumbnail beyond the block";
  std::string loop = mm;
  // Byte 13 is the low byte of IFD0's link, so 14 becomes 8. IFD0 has no entries, and so no
  // thumbnail is found there either.
  loop[13] = 0x08;  // IFD1 is IFD0 again
  EXPECT_FALSE(exif_thumbnail(bytes(loop)));
  std::string no_order = mm;
  no_order[0] = 'X';
  EXPECT_FALSE(exif_thumbnail(bytes(no_order)));
  // Nine bytes end in the middle of IFD0's two-byte count at 8.
  EXPECT_FALSE(exif_thumbnail(bytes(mm.substr(0, 9))));
}

// The saved file that took the page down: its APP1 segment says it is 4 bytes long and
// begins with "Exif\0\0" all the same; behind the signature a TIFF header names IFD0 2 GiB
// away. 86 bytes in all.
std::string crash_jpeg() {
  test::Bytes b;
  // The length counts its own two bytes, so 4 leaves a payload of two: the segment ends after
  // "Ex", and the rest of the signature already lies outside it.
  b.u8(0xFF).u8(0xD8).u8(0xFF).u8(0xE1).u16(4).raw(std::string("Exif\0\0", 6));
  // In little-endian order these bytes are 0x7FFFFFF0, 16 short of 2 GiB.
  b.raw(std::string("II*\0", 4)).raw(std::string("\xF0\xFF\xFF\x7F", 4));
  // Twenty bytes are written by now, so 66 bytes of filler follow.
  b.raw(std::string(86 - b.size(), '\xA5'));
  return b.str();
}

// The file's bytes, exactly as many as there are, so a read one past them is seen by the
// address sanitizer; and as a source that notes any read asked beyond them.
class ExactBytes final : public ByteSource {
 public:
  explicit ExactBytes(const std::string& s) : b_(s.begin(), s.end()) {}
  // The view borrows from this object, which must outlive it and any plan call using it.
  std::span<const unsigned char> span() const { return b_; }
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(b_.size()); }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override {
    // The order matters: a negative offset is refused before the cast to unsigned, and one beyond
    // the end before the subtraction, which could otherwise wrap. Comparing n with what remains
    // avoids adding offset and n. For 86 bytes, offset 80 allows n = 6 but not 7; offset 86 allows
    // only 0.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > b_.size() ||
        n > b_.size() - static_cast<std::size_t>(offset)) {
      outside = true;
      return false;
    }
    std::copy_n(b_.begin() + offset, n, static_cast<unsigned char*>(buf));
    return true;
  }
  // Set once and never cleared, so one check after several calls covers them all, even where the
  // caller quietly took the false result.
  bool outside = false;

 private:
  // A vector rather than the string itself: a string keeps a zero byte behind its text, and a read
  // one past the end would land on that unnoticed.
  std::vector<unsigned char> b_;
};

TEST(Thumbs, TheCrashFileIsAPictureOfItsOwnAndNothingMore) {
  const std::string crash = crash_jpeg();
  ASSERT_EQ(crash.size(), 86u);
  ExactBytes file(crash);
  const ThumbPlan p = plan_thumb(file.span(), file.size());
  EXPECT_EQ(p.kind, FileKind::jpeg);
  EXPECT_FALSE(p.embedded);
  EXPECT_EQ(p.picture, (ByteRange{0, 86}));
}

// A JPEG whose one APP1 segment has length field len and holds body, then image data.
std::string app1_jpeg(unsigned len, const std::string& body) {
  test::Bytes b;
  b.u8(0xFF).u8(0xD8).u8(0xFF).u8(0xE1).u16(len).raw(body);
  return b.str() + kScan;
}

// A little-endian TIFF structure: IFD0 at ifd0 with n0 entries (of no tag read here) and
// IFD1 at ifd1 with n1 entries, naming a thumbnail at thumb_at of thumb_len bytes; kThumb
// lies at 52, behind both.
struct Layout {
  // These values change only what the structure claims; tiff_of writes the bytes at the same
  // places whatever they say.
  std::uint32_t ifd0 = 8, n0 = 0, ifd1 = 14, n1 = 2;
  std::uint32_t thumb_at = 52, thumb_len = static_cast<std::uint32_t>(kThumb.size());
};
std::string tiff_of(const Layout& l) {
  // The fixed places are: header 0, IFD0 8, IFD1 14, its two entries 16 and 28, the closing link
  // 40.
  test::Bytes t(false);
  t.raw("II").u16(42).u32(l.ifd0);
  t.u16(l.n0).u32(l.ifd1);  // at 8, when l.n0 is as written here
  t.u16(l.n1);
  t.u16(0x0201).u16(4).u32(1).u32(l.thumb_at);
  t.u16(0x0202).u16(4).u32(1).u32(l.thumb_len);
  t.u32(0);
  // 44 bytes are written, so 8 zeros fill up to 52. More than 8 further bytes ahead of this line
  // would make the unsigned subtraction wrap.
  t.raw(std::string(52 - t.size(), '\0')).raw(kThumb);
  return t.str();
}
std::string exif_app1(const std::string& tiff) {
  // Two bytes for the length field itself, six for the signature, then the block. The field has 16
  // bits, so the block may have at most 65527 bytes.
  return app1_jpeg(static_cast<unsigned>(2 + 6 + tiff.size()), std::string("Exif\0\0", 6) + tiff);
}

// A HEIC whose Exif item (id 2) iloc version 1 places with 64-bit fields: base, offset and
// length as given, by method (0: the file, 1: idat); lead is the item's first four bytes
// (the offset of its TIFF header behind them). No image item: only the Exif item is read.
struct HeifLayout {
  // Since 0 selects the true offset or length, a row cannot ask for a literal zero in those two
  // fields.
  std::uint64_t base = 0, offset = 0, length = 0;  // 0: where the item lies, its own length
  unsigned method = 0;
  // Six skips the "Exif\0\0" that stands between the lead and the TIFF header.
  std::uint32_t lead = 6;
  bool short_infe = false;  // the item information's entry ends inside its own header
};
std::string heif_of(const HeifLayout& l, const std::string& tiff) {
  const std::string ftyp = test::box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  test::Bytes item;
  item.u32(l.lead).raw(std::string("Exif\0\0", 6)).raw(tiff);
  test::Bytes infe_body;
  infe_body.u16(2).u16(0).raw("Exif").raw(std::string(1, '\0'));
  const std::string infe =
      l.short_infe ? test::box("infe", "") : test::full_box("infe", 2, infe_body.str());
  test::Bytes count;
  count.u16(1);
  const std::string iinf = test::full_box("iinf", 0, count.str() + infe);
  // Builds the meta box for an item at the given place. The iloc fields have fixed widths, so the
  // box has the same size whatever the place.
  auto meta_with = [&](std::uint64_t at) {
    test::Bytes iloc;
    iloc.u8(0x88).u8(0x80).u16(1);  // offset, length, base: 8 bytes each
    iloc.u16(2).u16(l.method).u16(0).u64(l.base).u16(1);
    iloc.u64(l.offset ? l.offset : at).u64(l.length ? l.length : item.size());
    const std::string idat = l.method == 1 ? test::box("idat", item.str()) : "";
    return test::full_box("meta", 0, iinf + test::full_box("iloc", 1, iloc.str()) + idat);
  };
  // The item's offset depends on the size of the meta box that records it, so the box is first
  // built with 0 just to be measured. The 8 is the header of the mdat box.
  const std::size_t at = ftyp.size() + meta_with(0).size() + 8;
  // An item in idat is placed from the start of that box's data, hence 0. The mdat copy is written
  // in either case.
  return ftyp + meta_with(l.method == 1 ? 0 : at) + test::box("mdat", item.str());
}

// Layouts no camera writes, each aimed at a length or offset that could wrap or run past
// the bytes: none gives an embedded thumbnail, none reads outside the file, and a small
// JPEG is still shown as itself.
TEST(Thumbs, HostileLayoutsGiveNoThumbnailAndReadOnlyTheFile) {
  const std::string good = tiff_of({});
  // The layouts really are read: the good ones give their thumbnail.
  {
    // Without this check every row below could pass merely because the builders made files that
    // nothing recognises.
    ExactBytes jpeg(exif_app1(good));
    const ThumbPlan p = plan_thumb(jpeg.span(), jpeg.size());
    // Asserted, not just expected, because the next line dereferences the picture.
    ASSERT_TRUE(p.embedded);
    EXPECT_EQ(p.picture->length, static_cast<std::int64_t>(kThumb.size()));
    ExactBytes heic(heif_of({}, good));
    EXPECT_TRUE(plan_thumb(heic.span(), heic.size()).embedded);
    EXPECT_TRUE(plan_thumb(heic.span(), heic.size(), &heic).embedded);
  }
  // Takes the layout by value and returns the changed copy, so each row differs from the good
  // defaults only in what it names. It serves both layout structs.
  auto with = [](auto layout, auto change) {
    change(layout);
    return layout;
  };
  const std::uint32_t tiff_size = static_cast<std::uint32_t>(good.size());
  const std::string signature("Exif\0\0", 6);
  struct Row {
    const char* name;
    std::string file;
  } rows[] = {
      {"the crash file", crash_jpeg()},
      {"APP1 shorter than its signature, a whole block behind it", app1_jpeg(7, signature + good)},
      {"APP1 of the signature alone, a whole block behind it", app1_jpeg(8, signature + good)},
      {"APP1 one byte short of the block's header", app1_jpeg(8 + 3, signature + good)},
      {"APP1 cutting the thumbnail's last byte", app1_jpeg(8 + tiff_size - 1, signature + good)},
      {"APP1 of length 0", app1_jpeg(0, signature + good)},
      {"APP1 of length 1", app1_jpeg(1, signature + good)},
      {"APP1 longer than the file", app1_jpeg(0xFFFF, signature + good)},
      {"IFD0 at the block's end",
       exif_app1(tiff_of(with(Layout{}, [&](Layout& l) { l.ifd0 = tiff_size; })))},
      {"IFD0 one byte before the end",
       exif_app1(tiff_of(with(Layout{}, [&](Layout& l) { l.ifd0 = tiff_size - 1; })))},
      {"IFD0 at the last offset there is",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.ifd0 = 0xFFFFFFFF; })))},
      {"IFD0 counting entries past the block",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.n0 = 900; })))},
      {"IFD0 counting 65535 entries",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.n0 = 0xFFFF; })))},
      {"IFD1 at the last offset there is",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.ifd1 = 0xFFFFFFFF; })))},
      {"IFD1 at the block's end",
       exif_app1(tiff_of(with(Layout{}, [&](Layout& l) { l.ifd1 = tiff_size; })))},
      {"IFD1 counting entries past the block",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.n1 = 900; })))},
      {"thumbnail whose end wraps in 32 bits", exif_app1(tiff_of(with(Layout{},
                                                                      [](Layout& l) {
                                                                        // The end is 0xFFFFFFF0 + 72, which in 32 bits wraps
                                                                        // to 56, four bytes past the start of kThumb. A
                                                                        // bounds check on the wrapped sum would take it for
                                                                        // a place inside the block.
                                                                        l.thumb_at = 0xFFFFFFF0;
                                                                        l.thumb_len = 0x10 + 52 + 4;
                                                                      })))},
      {"thumbnail at the block's end", exif_app1(tiff_of(with(Layout{},
                                                              [&](Layout& l) {
                                                                l.thumb_at = tiff_size;
                                                                l.thumb_len = 1;
                                                              })))},
      {"thumbnail one byte past the block",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { ++l.thumb_len; })))},
      {"thumbnail of two bytes, its signature's third byte behind them",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.thumb_len = 2; })))},
      {"HEIF Exif block's thumbnail of two bytes",
       heif_of({}, tiff_of(with(Layout{}, [](Layout& l) { l.thumb_len = 2; })))},
      {"thumbnail of 4 GiB",
       exif_app1(tiff_of(with(Layout{}, [](Layout& l) { l.thumb_len = 0xFFFFFFFF; })))},
      {"HEIF item beyond the file",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.offset = 1u << 30; }), good)},
      {"HEIF item whose base and offset wrap", heif_of(with(HeifLayout{},
                                                            [](HeifLayout& l) {
                                                              // The base is 2^64 - 8; adding 100 wraps to 92, a
                                                              // small and plausible file offset.
                                                              l.base = ~std::uint64_t{0} - 7;
                                                              l.offset = 100;
                                                            }),
                                                       good)},
      {"HEIF item running past the file",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.length = 1u << 20; }), good)},
      {"HEIF item of 2^64 - 1 bytes",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.length = ~std::uint64_t{0}; }), good)},
      {"HEIF item shorter than its lead",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.length = 3; }), good)},
      {"HEIF item whose TIFF header lies past it",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.lead = 0xFFFFFFFF; }), good)},
      {"HEIF item in idat, placed past its end", heif_of(with(HeifLayout{},
                                                              [](HeifLayout& l) {
                                                                l.method = 1;
                                                                l.offset = 1000;
                                                              }),
                                                         good)},
      {"HEIF item information entry inside its own header",
       heif_of(with(HeifLayout{}, [](HeifLayout& l) { l.short_infe = true; }), good)},
      {"HEIF Exif block with IFD0 at the last offset",
       heif_of({}, tiff_of(with(Layout{}, [](Layout& l) { l.ifd0 = 0xFFFFFFFF; })))},
      {"HEIF Exif block whose thumbnail end wraps", heif_of({}, tiff_of(with(Layout{},
                                                                             [](Layout& l) {
                                                                               l.thumb_at =
                                                                                   0xFFFFFFF0;
                                                                               l.thumb_len =
                                                                                   0x10 + 52 + 4;
                                                                             })))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExactBytes file(r.file);
    // Asks the bytes for the kind, so rows need no field for it: a JPEG must fall back to its
    // whole self, a HEIF file to no picture.
    const bool jpeg = sniff_kind(file.span()) == FileKind::jpeg;
    // Each file is planned from its bytes alone and again with a source to read from. The casts
    // give both list elements one type.
    for (ByteSource* src : {static_cast<ByteSource*>(nullptr), static_cast<ByteSource*>(&file)}) {
      const ThumbPlan p = plan_thumb(file.span(), file.size(), src);
      EXPECT_FALSE(p.embedded);
      if (jpeg) {
        EXPECT_EQ(p.picture, (ByteRange{0, file.size()}));
      } else {
        EXPECT_EQ(p.kind, FileKind::heif);
        EXPECT_FALSE(p.picture);
      }
    }
    // Covers reads through the source; an overrun of the span itself is left to the address
    // sanitizer.
    EXPECT_FALSE(file.outside);
    // Every cut of it too: a thumbnail found in a part lies within that part.
    for (std::size_t n = 0; n < r.file.size(); ++n) {
      // A fresh object for each cut puts the end of its storage exactly at the cut. Every length
      // from 0 to one byte short of the file is tried, copying each time, so the rows' files need
      // to stay small.
      ExactBytes cut(r.file.substr(0, n));
      const ThumbPlan p = plan_thumb(cut.span(), cut.size(), &cut);
      // A cut may still give a picture, such as the shortened JPEG itself, so the test asks only
      // that the range stays inside the cut.
      if (p.picture) {
        EXPECT_GE(p.picture->offset, 0);
        EXPECT_LE(p.picture->offset + p.picture->length, cut.size());
      }
      EXPECT_FALSE(cut.outside);
    }
  }
}

}  // namespace
}  // namespace qn
