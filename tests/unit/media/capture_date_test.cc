#include "media/capture_date.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "support/capture_fixtures.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::IfdEntry;
using test::kTagDateTime;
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

std::optional<CaptureDate> date_of(const std::string& bytes) {
  MemSource src(bytes);
  std::optional<CaptureDate> d = read_capture_date(src);
  EXPECT_FALSE(src.outside) << "read outside the file";
  return d;
}

std::string shown(const std::optional<CaptureDate>& d) {
  if (!d) return "none";
  std::string s;
  if (d->written) {
    char t[40];
    std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", d->written->year, d->written->month,
                  d->written->day, d->written->hour, d->written->minute, d->written->second);
    s += t;
  }
  if (d->utc) s += " utc " + std::to_string(*d->utc);
  return s;
}

const IfdEntry kOriginal{kTagDateTimeOriginal, "2019:07:14 10:30:00"};

// Overwrites four bytes at the first occurrence of what, moved by shift, with v.
std::string patched(std::string bytes, std::string_view what, int shift, std::uint32_t v) {
  const std::size_t at = bytes.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at == std::string::npos) return bytes;
  for (int i = 0; i < 4; ++i) {
    bytes[at + shift + i] = static_cast<char>(v >> (8 * (3 - i)));
  }
  return bytes;
}

struct Fixture {
  const char* what;
  std::string bytes;
};

std::vector<Fixture> dated_fixtures() {
  return {
      {"JPEG, DateTimeOriginal", test::jpeg(tiff(false, {}, {kOriginal}))},
      {"JPEG, only DateTime", test::jpeg(tiff(true, {{kTagDateTime, "2018:03:02 08:00:00"}}, {}))},
      {"JPEG, DateTimeOriginal over DateTime",
       test::jpeg(tiff(true, {{kTagDateTime, "2024:04:29 10:00:00"}}, {kOriginal}))},
      {"JPEG, with an offset", test::jpeg(tiff(false, {},
                                               {{kTagDateTimeOriginal, "2019:07:01 03:00:00"},
                                                {kTagOffsetTimeOriginal, "+09:00"}}))},
      {"big-endian TIFF raw",
       tiff(true, {{kTagMake, "Cam"}}, {{kTagDateTimeOriginal, "2021:11:05 07:08:09"}})},
      {"little-endian TIFF raw, the date in IFD0",
       tiff(false, {{kTagDateTimeOriginal, "2017:01:31 23:59:59"}}, {})},
      {"HEIC, Exif item after the image data",
       test::heic(tiff(true, {}, {{kTagDateTimeOriginal, "2022:08:15 12:00:00"}}))},
      {"HEIC, item location version 1",
       test::heic(tiff(false, {}, {{kTagDateTimeOriginal, "2022:08:15 12:00:00"}}), 1)},
      {"MP4, moov at the end", test::mp4_moov_last(3692302200)},
      {"MP4, 64-bit movie header", test::mp4_moov_last(3692302200, 1)},
      {"PNG with eXIf",
       test::png(tiff(false, {}, {{kTagDateTimeOriginal, "2016:05:04 03:02:01"}}))},
  };
}

TEST(CaptureDate, EachFormatGivesTheDateItRecords) {
  const std::vector<Fixture> fixtures = dated_fixtures();
  const char* const expected[] = {
      "2019-07-14 10:30:00", "2018-03-02 08:00:00",
      "2019-07-14 10:30:00", "2019-07-01 03:00:00 utc 1561917600",
      "2021-11-05 07:08:09", "2017-01-31 23:59:59",
      "2022-08-15 12:00:00", "2022-08-15 12:00:00",
      " utc 1609457400",     " utc 1609457400",
      "2016-05-04 03:02:01",
  };
  ASSERT_EQ(fixtures.size(), std::size(expected));
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].what);
    EXPECT_EQ(shown(date_of(fixtures[i].bytes)), expected[i]);
  }
}

TEST(CaptureDate, DamagedFilesGiveNoDate) {
  const std::string good_jpeg = test::jpeg(tiff(false, {}, {kOriginal}));
  const std::string good_heic = test::heic(tiff(true, {}, {kOriginal}));
  const std::string good_mp4 = test::mp4_moov_last(3692302200);
  test::Bytes far_ifd(false);
  far_ifd.raw("II").u16(42).u32(0xFFFFFF00).raw(std::string(32, '\0'));
  test::Bytes huge_count(true);
  huge_count.raw("MM").u16(42).u32(8).u16(0xFFFF).raw(std::string(40, '\x01'));
  test::Bytes far_string(true);
  far_string.raw("MM").u16(42).u32(8).u16(1);
  far_string.u16(kTagDateTimeOriginal).u16(2).u32(20).u32(0xFFFFF000).u32(0);
  test::Bytes zero_box;
  zero_box.raw(test::box("ftyp", "isom0000")).u32(0).raw("free").raw("rest of the file");
  zero_box.raw(test::box("moov", test::full_box("mvhd", 0, std::string(100, '\1'))));
  test::Bytes tiny_box;
  tiny_box.raw(test::box("ftyp", "isom0000")).u32(4).raw("free");
  tiny_box.raw(test::box("moov", test::full_box("mvhd", 0, std::string(100, '\1'))));
  const std::size_t app1 = good_jpeg.find("Exif");
  const std::string raw_tiff = tiff(true, {}, {kOriginal});

  const Fixture broken[] = {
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
  };
  for (const Fixture& f : broken) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(shown(date_of(f.bytes)), "none");
  }
}

// Cut anywhere or with any one byte spoiled, a file gives its own date or none, never
// reads outside itself and stays within the reader's budget.
TEST(CaptureDate, EveryCutAndSpoiledByteIsSafe) {
  for (const Fixture& f : dated_fixtures()) {
    SCOPED_TRACE(f.what);
    const std::string whole = shown(date_of(f.bytes));
    for (std::size_t n = 0; n < f.bytes.size(); ++n) {
      const std::string cut = shown(date_of(f.bytes.substr(0, n)));
      if (cut != "none") {
        EXPECT_EQ(cut, whole) << "cut at " << n;
      }
      std::string spoiled = f.bytes;
      spoiled[n] = static_cast<char>(spoiled[n] ^ 0xA5);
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
  for (int i = 0; i < 300000; ++i) boxes.u32(8).raw("free");
  boxes.raw(test::box("moov", ""));
  test::Bytes segments;
  segments.u8(0xFF).u8(0xD8);
  for (int i = 0; i < 300000; ++i) segments.u8(0xFF).u8(0xE2).u16(2);
  for (const std::string* bytes : {&boxes.str(), &segments.str()}) {
    MemSource src(*bytes);
    EXPECT_FALSE(read_capture_date(src));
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
  EXPECT_EQ(shown(read_capture_date(f)), "2019-07-14 10:30:00");
  fs.fs_close(f);
}

// The month of an instant is its local month, as for an mtime; a date as written stands.
TEST(CaptureDate, TheMonthIsLocalForAnInstantAndAsWrittenOtherwise) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  CaptureDate written;
  written.written = CivilTime{2019, 7, 14, 10, 30, 0};
  std::optional<CivilTime> m = capture_month(written);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->year * 100 + m->month, 201907);

  CaptureDate both = written;
  both.utc = 1561917600;  // 2019-06-30 18:00 UTC
  const std::optional<CivilTime> local = platform().sys->sys_local_time(1561917600);
  ASSERT_TRUE(local);
  m = capture_month(both);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->year * 100 + m->month, local->year * 100 + local->month);

  fp.arm(Op::sys_local_time, {});
  m = capture_month(both);
  ASSERT_TRUE(m) << "an instant that does not convert leaves the date as written";
  EXPECT_EQ(m->year * 100 + m->month, 201907);
  EXPECT_FALSE(capture_month(CaptureDate{}));
}

}  // namespace
}  // namespace qn
