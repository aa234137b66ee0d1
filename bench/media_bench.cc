// The media walks over pictures and films in memory: the capture date placement reads, and
// the thumbnail plan the status page makes. Each figure is per file read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/capture_date.h"
#include "media/thumb_source.h"
#include "support/capture_fixtures.h"

namespace {

using qn::test::kTagDateTimeOriginal;
using qn::test::kTagMake;
using qn::test::kTagOffsetTimeOriginal;
using qn::test::tiff;

// Keeps only a reference, so the string must outlive the source; both benchmarks hold it in a
// local that lasts past their loop.
class MemSource final : public qn::ByteSource {
 public:
  explicit MemSource(const std::string& b) : b_(b) {}
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(b_.size()); }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override {
    // The sign is tested before the cast, and n is compared with what remains, so offset plus n is
    // never formed and cannot overflow. With 10 bytes, offset 8 and n 3 fail because 3 > 2, while
    // offset 10 and n 0 pass.
    if (offset < 0 || static_cast<std::size_t>(offset) > b_.size() ||
        n > b_.size() - static_cast<std::size_t>(offset)) {
      return false;
    }
    std::memcpy(buf, b_.data() + offset, n);
    return true;
  }

 private:
  const std::string& b_;
};

const qn::test::IfdEntry kOriginal{kTagDateTimeOriginal, "2019:07:14 10:30:00"};
const std::string kImage(2 * 1024 * 1024, 'i');  // image data the walks step over

// The order matters: the benchmarks below pick entries by index, and their argument names list the
// formats in the same order. The film dates agree with each other: 1609457400 is 2020-12-31 23:30
// UTC, which is 08:30 the next day at +09:00.
std::vector<std::string> files() {
  return {
      qn::test::jpeg(
          tiff(false, {{kTagMake, "Camera"}}, {kOriginal, {kTagOffsetTimeOriginal, "+02:00"}})) +
          kImage,
      qn::test::heic(tiff(true, {{kTagMake, "Camera"}}, {kOriginal}), 0, kImage),
      qn::test::mp4_moov_last(3692302200),
      qn::test::png(tiff(false, {}, {kOriginal})) + kImage,
      tiff(true, {{kTagMake, "Cam"}}, {kOriginal}) + kImage,
      // Only Exif's DateTime: the XMP packet is read for a date before it.
      qn::test::jpeg(tiff(false, {{qn::test::kTagDateTime, "2019:07:14 10:30:00"}}, {}),
                     qn::test::xmp({{"xmp:CreateDate", "2019-07-14T10:30:00+02:00"}})) +
          kImage,
      qn::test::webp(tiff(false, {{kTagMake, "Camera"}}, {kOriginal})) + kImage,
      qn::test::mp4_moov_last(3692302200, 0, "2021-01-01T08:30:00+0900"),
      qn::test::webm((1609457400LL - 978307200LL) * 1000000000LL) + kImage,
  };
}

void BM_CaptureDate(benchmark::State& state) {
  // Every file is built here and one is copied out, ahead of the timed loop, so the cost of
  // building them stays out of the figure.
  const std::string file = files()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    MemSource src(file);
    benchmark::DoNotOptimize(qn::read_capture_date(src));
  }
}
BENCHMARK(BM_CaptureDate)->DenseRange(0, 4)->ArgName("jpeg_heic_mp4_png_tiff");
BENCHMARK(BM_CaptureDate)->DenseRange(5, 8)->ArgName("jpegxmp_webp_movkeys_webm");

void BM_PlanThumb(benchmark::State& state) {
  const std::string file = files()[static_cast<std::size_t>(state.range(0))];
  // The cap keeps the span inside a file shorter than kThumbHeadBytes; src gives access to the
  // bytes past the head.
  const std::size_t head = std::min(file.size(), qn::kThumbHeadBytes);
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(file.data()),
                                             head);
  for (auto _ : state) {
    MemSource src(file);
    benchmark::DoNotOptimize(qn::plan_thumb(bytes, static_cast<std::int64_t>(file.size()), &src));
  }
}
BENCHMARK(BM_PlanThumb)->DenseRange(0, 1)->ArgName("jpeg_heic");

}  // namespace

BENCHMARK_MAIN();
