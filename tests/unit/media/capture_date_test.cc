/*
 * Feeds the capture date reader whole files built in memory and compares what it finds, turned
 * into a short text, with the expected date. One table of dated files serves both the test of each
 * format and the one that cuts them and spoils their bytes; another table holds damaged files that
 * must give no date. The byte source counts reads and notes a request beyond the end, so bounds
 * and effort are checked along with the result. The last tests cover an open file, the choice of
 * month, and the order between the file's date and its name's.
 */
#include "media/capture_date.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "support/capture_fixtures.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"
#include "tool_samples.h"

namespace qn {
namespace {

using test::IfdEntry;
using test::kTagDateTime;
using test::kTagDateTimeDigitized;
using test::kTagDateTimeOriginal;
using test::kTagExifIfd;
using test::kTagMake;
using test::kTagOffsetTimeOriginal;
using test::Op;
using test::tiff;

// The file's bytes in memory, counting what is asked of them.
class MemSource final : public ByteSource {
 public:
  explicit MemSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(bytes_.size()); }
  // Requests are counted before the bounds check, so refused ones weigh on the budget too. The
  // offset is compared with the size first, which keeps the subtraction from wrapping: with 10
  // bytes, offset 8 and n 3, only 2 are left and the read is refused.
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override {
    ++reads;
    bytes_read += n;
    if (offset < 0 || static_cast<std::size_t>(offset) > bytes_.size() ||
        n > bytes_.size() - static_cast<std::size_t>(offset)) {
      outside = true;
      return false;
    }
    std::memcpy(buf, bytes_.data() + offset, n);
    return true;
  }
  int reads = 0;
  std::size_t bytes_read = 0;
  bool outside = false;  // a read was asked beyond the file

 private:
  std::string bytes_;
};

// Besides parsing, this fails the running test if the reader asked for bytes beyond the end, so
// each table that goes through it checks the bounds as well.
std::optional<CaptureDate> date_of(const std::string& bytes) {
  MemSource src(bytes);
  std::optional<CaptureDate> d = read_capture_date(src);
  EXPECT_FALSE(src.outside) << "read outside the file";
  return d;
}

// The parts are joined in a fixed order and each later one brings its own leading space. A date
// known only as an instant therefore begins with a space, as in " utc 1609457400", and the
// expected texts must keep it.
std::string shown(const std::optional<CaptureDate>& d) {
  if (!d) return "none";
  std::string s;
  if (d->written) {
    char t[40];
    // A date with a four-digit year takes 19 characters and the closing null, well within the 40;
    // snprintf would cut anything longer.
    std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", d->written->year, d->written->month,
                  d->written->day, d->written->hour, d->written->minute, d->written->second);
    s += t;
  }
  if (d->utc) s += " utc " + std::to_string(*d->utc);
  if (d->saved_only) s += " saved";
  return s;
}

const IfdEntry kOriginal{kTagDateTimeOriginal, "2019:07:14 10:30:00"};

// Overwrites four bytes at the first occurrence of what, moved by shift, with v.
std::string patched(std::string bytes, std::string_view what, int shift, std::uint32_t v) {
  // The shift counts from the first character of what, so a negative one reaches back: with "moov"
  // and -4 it is the box's size field, just before its type, that is replaced.
  const std::size_t at = bytes.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  // EXPECT_NE does not end the function, so this return keeps the loop from writing at an index
  // computed from npos.
  if (at == std::string::npos) return bytes;
  for (int i = 0; i < 4; ++i) {
    // The highest byte goes first, whatever order the patched format uses: 0x00100000 is stored as
    // 00 10 00 00. A value meant for a little-endian field has to be given with its bytes already
    // swapped.
    bytes[at + shift + i] = static_cast<char>(v >> (8 * (3 - i)));
  }
  return bytes;
}

// One file with the text it must give. The fixtures are kept free of any dependence on the PC's
// time zone, since an instant is shown as its UTC seconds and not as a local date.
struct Fixture {
  const char* what;
  std::string bytes;
  std::string date;  // as shown()
  // A cut of the file may drop the place the date comes from and leave this one, which the
  // file gives too.
  std::string cut_may_give = {};
};

using Props = std::vector<std::pair<std::string, std::string>>;

// 2020-12-31 23:30:00 UTC, in each container's own count.
constexpr std::uint64_t kMovieCreated = 3692302200;  // seconds since 1904
// 978307200 is the Unix time of 2001-01-01, so the difference is 631150200 seconds, or
// 631150200000000000 ns. The LL suffixes keep the whole product in 64 bits.
constexpr std::int64_t kMatroskaDate =
    (1609457400LL - 978307200LL) * 1000000000LL;  // ns since 2001

// The rows that hold several dates fix their rank: DateTimeOriginal, then DateTimeDigitized, and
// Exif's DateTime behind XMP's DateTimeOriginal. Where a cut can lose the better date and keep the
// weaker one, the row names that one too: without its XMP, the 2008 file falls back to the date of
// its last save.
std::vector<Fixture> dated_fixtures() {
  const std::string saved_2008 = tiff(false, {{kTagDateTime, "2008:01:02 03:04:05"}}, {});
  // A readable TIFF structure without a date: the reader has to go on to the XMP item instead of
  // stopping at the Exif item it found.
  const std::string make_only = tiff(true, {{kTagMake, "Cam"}}, {});
  return {
      {"JPEG, DateTimeOriginal", test::jpeg(tiff(false, {}, {kOriginal})), "2019-07-14 10:30:00"},
      {"JPEG, only DateTime", test::jpeg(tiff(true, {{kTagDateTime, "2018:03:02 08:00:00"}}, {})),
       "2018-03-02 08:00:00 saved"},
      {"JPEG, DateTimeOriginal over DateTime",
       test::jpeg(tiff(true, {{kTagDateTime, "2024:04:29 10:00:00"}}, {kOriginal})),
       "2019-07-14 10:30:00"},
      // The local time as written stands, whatever the offset beside it and the PC's zone.
      {"JPEG, with an offset east",
       test::jpeg(tiff(
           false, {},
           {{kTagDateTimeOriginal, "2019:07:01 03:00:00"}, {kTagOffsetTimeOriginal, "+09:00"}})),
       "2019-07-01 03:00:00"},
      {"JPEG, late in the evening with an offset west",
       test::jpeg(tiff(
           false, {},
           {{kTagDateTimeOriginal, "2012:06:30 23:10:00"}, {kTagOffsetTimeOriginal, "-04:00"}})),
       "2012-06-30 23:10:00"},
      {"JPEG, just after midnight with a half-hour offset",
       test::jpeg(tiff(
           true, {},
           {{kTagDateTimeOriginal, "2014:10:01 00:40:00"}, {kTagOffsetTimeOriginal, "+05:30"}})),
       "2014-10-01 00:40:00"},
      {"JPEG, only DateTimeDigitized",
       test::jpeg(tiff(false, {}, {{kTagDateTimeDigitized, "2011:02:03 04:05:06"}})),
       "2011-02-03 04:05:06"},
      {"JPEG, DateTimeDigitized over DateTime",
       test::jpeg(tiff(false, {{kTagDateTime, "2015:01:01 00:00:00"}},
                       {{kTagDateTimeDigitized, "2011:02:03 04:05:06"}})),
       "2011-02-03 04:05:06"},
      {"JPEG, DateTimeOriginal over DateTimeDigitized",
       test::jpeg(tiff(false, {}, {{kTagDateTimeDigitized, "2011:02:03 04:05:06"}, kOriginal})),
       "2019-07-14 10:30:00"},
      {"JPEG, XMP's DateTimeOriginal over Exif's DateTime",
       test::jpeg(saved_2008, test::xmp({{"exif:DateTimeOriginal", "2003-04-05T06:07:08"}})),
       "2003-04-05 06:07:08", "2008-01-02 03:04:05 saved"},
      {"JPEG without Exif, XMP's CreateDate as an element with fractions and a zone",
       test::jpeg("", test::xmp({{"xmp:CreateDate", "2015-05-06T07:08:09.123+02:00"}}, true)),
       "2015-05-06 07:08:09"},
      {"JPEG, XMP's DateCreated of a year and month",
       test::jpeg("", test::xmp({{"photoshop:DateCreated", "2003-04"}})), "2003-04-01 00:00:00"},
      {"JPEG, XMP's DateTimeOriginal over its DateCreated, wherever each stands",
       test::jpeg("", test::xmp({{"photoshop:DateCreated", "2001-01-01"},
                                 {"xmp:ModifyDate", "2020-01-01T00:00:00"},
                                 {"exif:DateTimeOriginal", "2002-02-02T02:02:02Z"}})),
       "2002-02-02 02:02:02"},
      {"JPEG, Exif's DateTimeOriginal over XMP's",
       test::jpeg(tiff(false, {}, {kOriginal}),
                  test::xmp({{"exif:DateTimeOriginal", "2003-04-05T06:07:08"}})),
       "2019-07-14 10:30:00"},
      {"big-endian TIFF raw",
       tiff(true, {{kTagMake, "Cam"}}, {{kTagDateTimeOriginal, "2021:11:05 07:08:09"}}),
       "2021-11-05 07:08:09"},
      {"little-endian TIFF raw, the date in IFD0",
       tiff(false, {{kTagDateTimeOriginal, "2017:01:31 23:59:59"}}, {}), "2017-01-31 23:59:59"},
      {"HEIC, Exif item after the image data",
       test::heic(tiff(true, {}, {{kTagDateTimeOriginal, "2022:08:15 12:00:00"}})),
       "2022-08-15 12:00:00"},
      {"HEIC, item location version 1",
       test::heic(tiff(false, {}, {{kTagDateTimeOriginal, "2022:08:15 12:00:00"}}), 1),
       "2022-08-15 12:00:00"},
      {"HEIC, the date in its XMP item",
       test::heic(make_only, 1, "image data",
                  test::xmp({{"xmp:CreateDate", "2023-09-10T11:12:13"}})),
       "2023-09-10 11:12:13"},
      {"MP4, moov at the end", test::mp4_moov_last(kMovieCreated), " utc 1609457400"},
      {"MP4, 64-bit movie header", test::mp4_moov_last(kMovieCreated, 1), " utc 1609457400"},
      {"MOV, the creation date with its zone over the movie header's UTC",
       test::mp4_moov_last(kMovieCreated, 0, "2021-01-01T08:30:00+0900"), "2021-01-01 08:30:00",
       " utc 1609457400"},
      {"MOV, the creation date where the movie header's time is 0",
       test::mp4_moov_last(0, 0, "2019-07-01T03:00:00-0700"), "2019-07-01 03:00:00"},
      {"MP4, the creation date in an ISO meta box",
       test::mp4_moov_last(kMovieCreated, 1, "2021-01-01T08:30:00+09:00", true),
       "2021-01-01 08:30:00", " utc 1609457400"},
      {"PNG with eXIf", test::png(tiff(false, {}, {{kTagDateTimeOriginal, "2016:05:04 03:02:01"}})),
       "2016-05-04 03:02:01"},
      {"PNG, the date in its XMP",
       test::png("", test::xmp({{"exif:DateTimeOriginal", "2016-05-04T03:02:01"}})),
       "2016-05-04 03:02:01"},
      {"WebP with EXIF",
       test::webp(tiff(false, {}, {{kTagDateTimeOriginal, "2020:02:29 12:00:00"}})),
       "2020-02-29 12:00:00"},
      {"WebP with EXIF led by its identifier",
       test::webp(tiff(true, {}, {{kTagDateTimeOriginal, "2020:02:29 12:00:00"}}), "", true),
       "2020-02-29 12:00:00"},
      {"WebP, the date in its XMP",
       test::webp("", test::xmp({{"xmp:CreateDate", "2020-03-01T00:00:01"}})),
       "2020-03-01 00:00:01"},
      {"WebM, the segment's DateUTC", test::webm(kMatroskaDate), " utc 1609457400"},
  };
}

TEST(CaptureDate, EachFormatGivesTheDateItRecords) {
  // The whole text is compared, so a part too many fails as well. A MOV with both a zoned creation
  // date and a movie header time must show the first alone, with no utc part behind it.
  for (const Fixture& f : dated_fixtures()) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(shown(date_of(f.bytes)), f.date);
  }
}

// As the tools that write these formats lay them out: chunks padded and ordered their way,
// XMP with its padding, a QuickTime metadata box added beside the movie header, a Matroska
// segment with its seek head and void elements.
TEST(CaptureDate, FilesWrittenByRealToolsGiveTheirDate) {
  // The fixture builders and the reader could share one wrong idea of a format and still agree;
  // bytes laid out by other programs would show it.
  const struct {
    const char* what;
    const std::string& bytes;
    const char* date;
  } samples[] = {
      {"WebP with EXIF and an offset", test::kWebpExif, "2021-03-04 23:15:00"},
      {"WebP with XMP", test::kWebpXmp, "2020-03-01 00:00:01"},
      {"PNG with XMP in iTXt", test::kPngXmp, "2016-05-04 03:02:01"},
      {"MOV with the QuickTime creation date", test::kMovKeys, "2021-01-01 08:30:00"},
      {"Matroska", test::kMkv, " utc 1799094939"},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(shown(date_of(s.bytes)), s.date);
  }
}

TEST(CaptureDate, DamagedFilesGiveNoDate) {
  // The intact files that many rows below start from. Each holds a date that can be found, so a
  // result of none comes from the damage done to it.
  const std::string good_jpeg = test::jpeg(tiff(false, {}, {kOriginal}));
  const std::string good_heic = test::heic(tiff(true, {}, {kOriginal}));
  const std::string good_mp4 = test::mp4_moov_last(3692302200);
  // A little-endian TIFF header whose IFD0 offset is 0xFFFFFF00 in a file of 40 bytes. Adding to
  // such an offset in 32 bits could wrap round to a place inside the file.
  test::Bytes far_ifd(false);
  far_ifd.raw("II").u16(42).u32(0xFFFFFF00).raw(std::string(32, '\0'));
  // IFD0 starts at 8, right after the header, and claims 65535 entries. At 12 bytes each that is
  // 786420 bytes, while 40 follow the count.
  test::Bytes huge_count(true);
  huge_count.raw("MM").u16(42).u32(8).u16(0xFFFF).raw(std::string(40, '\x01'));
  test::Bytes far_string(true);
  far_string.raw("MM").u16(42).u32(8).u16(1);
  // A single entry of type 2, text, with 20 characters: 19 of the date and a null. That is too
  // long to sit inside the entry, so the next field is an offset, here far outside the file. The
  // last zero says that no further IFD follows.
  far_string.u16(kTagDateTimeOriginal).u16(2).u32(20).u32(0xFFFFF000).u32(0);
  // A top-level box of size 0 runs to the end of the file, so the movie box after it is part of
  // its contents. The bytes of 1 in that movie header would pass for a creation time if the reader
  // went on to it.
  test::Bytes zero_box;
  zero_box.raw(test::box("ftyp", "isom0000")).u32(0).raw("free").raw("rest of the file");
  zero_box.raw(test::box("moov", test::full_box("mvhd", 0, std::string(100, '\1'))));
  // A box's size includes its 8-byte header, so 4 is impossible. The reader must give up there and
  // not step on by 4 or search for the movie box behind it.
  test::Bytes tiny_box;
  tiny_box.raw(test::box("ftyp", "isom0000")).u32(4).raw("free");
  tiny_box.raw(test::box("moov", test::full_box("mvhd", 0, std::string(100, '\1'))));
  // The place of the APP1 signature. The row that cuts 40 bytes after it keeps the 6 bytes of the
  // signature and 34 of the TIFF structure, while the segment's length still claims all of it.
  const std::size_t app1 = good_jpeg.find("Exif");
  const std::string raw_tiff = tiff(true, {}, {kOriginal});

  std::string webp_far = test::webp(tiff(false, {}, {kOriginal}));
  webp_far[4] = '\x7f';  // a RIFF size far beyond the file: the chunks still end with it
  // The Exif item here has no date, which leaves the XMP item as the only source. Spoiling that
  // item's content type must then leave nothing.
  const std::string heic_bare = test::heic(tiff(true, {{kTagMake, "Cam"}}, {}), 0, "image",
                                           test::xmp({{"xmp:CreateDate", "2023-09-10T11:12:13"}}));
  // For the APP1 rows the four bytes before "Exif" are the marker FF E1 and a two-byte length that
  // counts itself. A length of 1 is thus below its own size, 4 leaves two bytes for a signature of
  // six, and 11 leaves three bytes of TIFF header after it.
  const struct {
    const char* what;
    std::string bytes;
  } broken[] = {
      {"IFD0 beyond the file", far_ifd.str()},
      {"Exif IFD beyond the file", test::jpeg(tiff(false, {{kTagExifIfd, "", 0x7FFFFFF0}}, {}))},
      {"Exif IFD pointing at IFD0", test::jpeg(tiff(false, {{kTagExifIfd, "", 8}}, {}))},
      {"IFD with more entries than bytes", huge_count.str()},
      {"date string beyond the file", far_string.str()},
      {"truncated APP1", good_jpeg.substr(0, app1 + 40)},
      {"APP1 length below its own size", patched(good_jpeg, "Exif", -4, 0xFFE10001)},
      {"APP1 shorter than its signature", patched(good_jpeg, "Exif", -4, 0xFFE10004)},
      {"APP1 ending inside the TIFF header", patched(good_jpeg, "Exif", -4, 0xFFE1000B)},
      {"IFD0 at the structure's end",
       patched(raw_tiff, "MM", 4, static_cast<std::uint32_t>(raw_tiff.size()))},
      {"blank date", test::jpeg(tiff(false, {}, {{kTagDateTimeOriginal, "    :  :     :  :  "}}))},
      {"zero date", test::jpeg(tiff(false, {}, {{kTagDateTimeOriginal, "0000:00:00 00:00:00"}}))},
      {"month 13", test::jpeg(tiff(false, {}, {{kTagDateTimeOriginal, "2019:13:01 00:00:00"}}))},
      {"HEIC box of size 0 inside meta", patched(good_heic, "iinf", -4, 0)},
      {"HEIC item information without room for its version", patched(good_heic, "iinf", -4, 8)},
      {"HEIC box beyond its meta box", patched(good_heic, "iinf", -4, 0x00100000)},
      {"HEIC Exif item cut off", good_heic.substr(0, good_heic.size() - 20)},
      {"HEIC Exif extent beyond the file",
       patched(good_heic, "iloc", 4 + 4 + 2 + 2 + 14 + 6, 0xFFFFFF00)},
      {"MP4 top box of size 0 before the movie box", zero_box.str()},
      {"MP4 box smaller than its header", tiny_box.str()},
      {"MP4 movie box beyond the file", patched(good_mp4, "moov", -4, 0x7FFFFFFF)},
      {"MP4 creation time never set", test::mp4_moov_last(0)},
      {"PNG chunk longer than the file",
       patched(test::png(tiff(false, {}, {kOriginal})), "IHDR", -4, 0x7FFFFFF0)},
      {"empty", ""},
      {"shorter than any header", "\xFF\xD8\xFF"},
      {"text", "just some text, not a photo at all"},
      {"XMP whose dates are not dates",
       test::jpeg("", test::xmp({{"exif:DateTimeOriginal", "yesterday"},
                                 {"xmp:CreateDate", "2019-13-01T00:00:00"},
                                 {"photoshop:DateCreated", "2019"}}))},
      {"XMP naming the properties only in other words",
       test::jpeg("", test::xmp({{"exifEX:DateTimeOriginal", "2019-01-01"},
                                 {"xmp:CreateDateX", "2019-01-01"}}))},
      {"XMP element never closed",
       test::jpeg("", "<x:xmpmeta><exif:DateTimeOriginal>2019-01-01T00:00:00")},
      {"PNG iTXt of XMP compressed", [] {
         std::string png = test::png("", test::xmp({{"xmp:CreateDate", "2020-01-01"}}));
         // The keyword has 17 characters and a null follows it, so + 18 is the compression flag.
         // Setting it to 1 declares the text compressed, though its bytes stay as they were.
         png[png.find("XML:com.adobe.xmp") + 18] = '\1';
         return png;
       }()},
      {"WebP chunk longer than the file", patched(test::webp(tiff(false, {}, {kOriginal})), "EXIF", 4,
                                                 0xFFFFFF7F)},
      {"WebP EXIF chunk behind a RIFF size cut short", [&] {
         std::string w = webp_far;
         // A RIFF size counts from after the first 8 bytes, so the chunk's position less 8 makes
         // the container end exactly where the EXIF chunk begins.
         const std::uint32_t to_exif = static_cast<std::uint32_t>(w.find("EXIF") - 8);
         // Written lowest byte first, as RIFF stores its sizes, which is why patched does not
         // serve here. All four bytes of the size are replaced.
         for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<char>(to_exif >> (8 * i));
         return w;
       }()},
      {"HEIC XMP item without its content type", [&] {
         std::string h = heic_bare;
         // Changing one letter keeps every length and offset in the file valid, so the item is
         // rejected for its type alone.
         h[h.find("application/rdf+xml")] = 'b';
         return h;
       }()},
      {"MOV creation date that is no date", test::mp4_moov_last(0, 0, "soon")},
      {"MOV creation date under a key of another name", [] {
         std::string m = test::mp4_moov_last(0, 0, "2019-07-01T03:00:00-0700");
         // The key becomes "kreationdate" at the same length, so the boxes still parse and only
         // the name no longer matches. The movie header's time is 0, so it cannot step in.
         m[m.find("creationdate")] = 'k';
         return m;
       }()},
      {"MOV key longer than its box",
       patched(test::mp4_moov_last(0, 0, "2019-07-01"), "mdtacom.apple.quicktime.creationdate", -4,
               0x7FFFFFFF)},
      {"WebM without DateUTC", test::webm(std::nullopt)},
      {"WebM with a DateUTC of 0, never set", test::webm(0)},
      {"WebM segment longer than the file", patched(test::webm(1), "\x18\x53\x80\x67", 4, 0x01FFFFFF)},
      {"WebM cut inside its Info", test::webm(kMatroskaDate).substr(0, 70)},
  };
  for (const auto& f : broken) {
    SCOPED_TRACE(f.what);
    // Compares with "none" and not with an empty text, so a result that is present but holds no
    // date fails too.
    EXPECT_EQ(shown(date_of(f.bytes)), "none");
  }
}

// Cut anywhere or with any one byte spoiled, a file gives its own date or none, never
// reads outside itself and stays within the reader's budget.
TEST(CaptureDate, EveryCutAndSpoiledByteIsSafe) {
  for (const Fixture& f : dated_fixtures()) {
    SCOPED_TRACE(f.what);
    // The uncut file's own result is the yardstick for its cuts; that it is the right date is
    // checked in the test of each format.
    const std::string whole = shown(date_of(f.bytes));
    for (std::size_t n = 0; n < f.bytes.size(); ++n) {
      const std::string cut = shown(date_of(f.bytes.substr(0, n)));
      // A cut may lose the date or fall back to the weaker one its row names; anything else has to
      // equal the whole file's date. A date put together from a half-read field would fail here.
      if (cut != "none" && cut != f.cut_may_give) {
        EXPECT_EQ(cut, whole) << "cut at " << n;
      }
      std::string spoiled = f.bytes;
      // The mask is not zero, so the byte is certain to change: 0x00 becomes 0xA5.
      spoiled[n] = static_cast<char>(spoiled[n] ^ 0xA5);
      // The date itself is not compared, because a changed byte may be one of its digits. The
      // source is used directly, without date_of, to get at its count of reads.
      MemSource src(spoiled);
      (void)read_capture_date(src);
      EXPECT_FALSE(src.outside) << "spoiled at " << n;
      EXPECT_LE(src.reads, 1024) << "spoiled at " << n;
    }
  }
}

// Whatever a file claims, the reader reads a bounded amount: a film of many thousand tiny
// boxes before its movie box, a JPEG of nothing but empty segments.
TEST(CaptureDate, ReadsAreBoundedWhateverTheFileHolds) {
  test::Bytes boxes;
  boxes.raw(test::box("ftyp", "isom0000"));
  // Each box is a bare 8-byte header, so the file holds 2.4 million bytes of boxes to step over
  // one at a time.
  for (int i = 0; i < 300000; ++i) boxes.u32(8).raw("free");
  boxes.raw(test::box("moov", ""));
  test::Bytes segments;
  segments.u8(0xFF).u8(0xD8);
  // A length of 2 covers just the length field, so each segment is empty and the next marker comes
  // 4 bytes after the last.
  for (int i = 0; i < 300000; ++i) segments.u8(0xFF).u8(0xE2).u16(2);
  for (const std::string* bytes : {&boxes.str(), &segments.str()}) {
    MemSource src(*bytes);
    // The movie box is empty and the JPEG has no metadata, so there is no date to find even for a
    // reader that walks to the end.
    EXPECT_FALSE(read_capture_date(src));
    // The limit is 16777216 bytes, well above either file's size, and it counts what is asked for.
    // Reading 64 bytes at each of the 300000 boxes would come to 19.2 million and fail.
    EXPECT_LE(src.bytes_read, std::size_t{16} << 20);
  }
}

// Through the platform's file calls on an open file, as placement reads it.
TEST(CaptureDate, ReadsAnOpenFile) {
  test::TempDir tmp;
  const std::string path = tmp.join("photo.jpg");
  ASSERT_TRUE(test::write_file(path, test::jpeg(tiff(false, {}, {kOriginal}))));
  Fs& fs = *platform().fs;
  const File f = fs.fs_open_read(path);
  ASSERT_TRUE(f.valid());
  // This call takes the open file in place of a byte source. The handle remains the caller's,
  // which closes it afterwards.
  EXPECT_EQ(shown(read_capture_date(f)), "2019-07-14 10:30:00");
  fs.fs_close(f);
}

// A date as written stands, whatever zone the PC is in; only an instant kept in UTC alone is
// turned into the PC's local month, as an mtime is.
TEST(CaptureDate, TheMonthIsAsWrittenAndLocalOnlyForAnInstant) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  CaptureDate written;
  // Fifty minutes before July: treating this as UTC and converting it in a zone an hour or more to
  // the east would give 201907.
  written.written = CivilTime{2019, 6, 30, 23, 10, 0};
  std::optional<CivilTime> m = capture_month(written);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->year * 100 + m->month, 201906);

  CaptureDate instant;
  // Ten minutes into July in UTC, but still June in the zones to the west. The expected month
  // comes from the platform's own conversion, so the test holds in whatever zone it runs.
  instant.utc = 1561939800;  // 2019-07-01 00:10 UTC
  const std::optional<CivilTime> local = platform().sys->sys_local_time(1561939800);
  ASSERT_TRUE(local);
  m = capture_month(instant);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->year * 100 + m->month, local->year * 100 + local->month);

  // With the conversion made to fail, the two kinds of date part ways: the instant has no month to
  // offer, while the written one never asks for a conversion.
  fp.arm(Op::sys_local_time, {});
  EXPECT_FALSE(capture_month(instant)) << "an instant that does not convert gives no month";
  m = capture_month(written);
  ASSERT_TRUE(m) << "a date as written needs no conversion";
  EXPECT_EQ(m->year * 100 + m->month, 201906);
  // A record with neither a written date nor an instant gives no month.
  EXPECT_FALSE(capture_month(CaptureDate{}));
}

// The order between what the file holds and what its name says: the file's capture date,
// then the name's date, then the file's last save, then nothing (the mtime's turn).
TEST(CaptureDate, TheNameComesAfterTheCaptureDateAndBeforeTheLastSave) {
  // The present is passed in as a fixed value, so the outcome does not hang on the day the test
  // runs.
  const std::int64_t now = 1767225600;  // 2026-01-01 UTC
  CaptureDate original;
  original.written = CivilTime{2019, 7, 14, 10, 30, 0};
  CaptureDate saved;
  saved.written = CivilTime{2008, 5, 1, 0, 0, 0};
  // This flag alone moves a date behind the name's: the same 2008 date loses to IMG_20030405 and
  // gives 200304, yet wins with 200805 when the name has no date.
  saved.saved_only = true;
  CaptureDate film;
  // 1609459200 is 2021-01-01 00:00 UTC and 15 days more make it 16 January, too far from either
  // end of the month for a time zone to change it.
  film.utc = 1609459200 + 15 * 86400;  // mid-January 2021 UTC, January anywhere
  const struct {
    const char* what;
    std::optional<CaptureDate> in_file;
    const char* name;
    int month;  // YYYYMM, 0 for none
  } cases[] = {
      {"the capture date over the name", original, "IMG_20200101_101010.jpg", 201907},
      {"a film's own date over the name", film, "VID_20200101_101010.mp4", 202101},
      {"the name over an editor's later save", saved, "IMG_20030405_101010.jpg", 200304},
      {"the last save when the name has no date", saved, "holiday.jpg", 200805},
      {"the name alone", std::nullopt, "IMG-20191006-WA0002.jpg", 201910},
      {"a name's impossible date is no date", std::nullopt, "IMG_20190230_101010.jpg", 0},
      {"nothing at all", std::nullopt, "holiday.jpg", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<CivilTime> m = filing_month(c.in_file, c.name, now);
    // No result is mapped to 0, which no real year and month can equal. The name with 30 February
    // gives 0 although its month is valid, so the day counts in judging a name's date.
    EXPECT_EQ(m ? m->year * 100 + m->month : 0, c.month);
  }
}

}  // namespace
}  // namespace qn
