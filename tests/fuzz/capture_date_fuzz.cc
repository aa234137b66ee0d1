// The capture-date reader over any bytes, read as a file through the platform's calls: it
// never reads outside the file, leaves no handle open, stays within its read budget, and
// any date it gives is a calendar date the month folders can name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_world.h"
#include "intake/capture_date.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  World& w = world();
  w.clear();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = "/photos/pixel/.partial/f";
  w.fs.files[path] = bytes;

  qn::Fs& fs = *qn::platform().fs;
  const qn::File f = fs.fs_open_read(path);
  check(f.valid(), "the file opens", bytes);
  const std::optional<qn::CaptureDate> date = qn::read_capture_date(f);
  fs.fs_close(f);
  check(w.fs.open_count() == 0, "no handle left open", bytes);
  check(w.fs.files[path] == bytes && w.fs.written_paths.empty(), "the file is only read", bytes);
  if (date) {
    check(date->written || date->utc, "a date holds a date", bytes);
    if (date->written) {
      const qn::CivilTime& t = *date->written;
      check(t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                t.day <= 31,
            "a written date names a month folder", bytes);
    }
    const std::optional<qn::CivilTime> month = qn::capture_month(*date);
    if (month) check(month->month >= 1 && month->month <= 12, "the month is a month", bytes);
  }
  return 0;
}
