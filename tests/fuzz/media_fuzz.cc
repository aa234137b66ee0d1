// The media readers over any bytes, both of their users at once.
// The capture date, read from a source and as a file through the platform's calls: it
// never reads outside the file, stays within the reader's budget, leaves no handle open,
// and any date it gives is a calendar date the month folders can name. The bytes as a file
// name too: a date a name gives is a possible one of 1990 to tomorrow. Whatever the date and
// the layout, the month folder it names lies inside the phone's folder.
// The page's thumbnails, from a head in memory, through a source and from a saved file:
// they never read outside the bytes they are given, a picture found lies inside the file
// (an embedded one is a JPEG there), the head-only and source walks agree, and what the
// page serves is exactly those bytes. The Exif place both share lies inside the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/layout.h"
#include "board/board.h"
#include "fuzz_world.h"
#include "media/capture_date.h"
#include "media/exif.h"
#include "media/name_date.h"
#include "media/reader.h"
#include "media/thumb_source.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "status/thumbs.h"

namespace {

using Span = std::span<const unsigned char>;

// The bytes as a source that notes every read asked beyond them, and counts the reads.
class CheckedSource final : public qn::ByteSource {
 public:
  explicit CheckedSource(Span b) : b_(b) {}
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(b_.size()); }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override {
    ++reads;
    bytes_read += n;
    if (offset < 0 || static_cast<std::uint64_t>(offset) > b_.size() ||
        n > b_.size() - static_cast<std::size_t>(offset)) {
      outside = true;
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buf)[i] = b_[offset + i];
    return true;
  }
  bool outside = false;
  int reads = 0;
  std::uint64_t bytes_read = 0;

 private:
  Span b_;
};

// The world's files with a stamp each, which the page checks before it reads one.
class StampedFs final : public qn::ForwardingFs {
 public:
  explicit StampedFs(qn::fuzz::MemFs& fs) : ForwardingFs(fs), mem_(fs) {}
  std::optional<qn::EntryInfo> fs_stat(const std::string& path) noexcept override {
    auto it = mem_.files.find(path);
    if (it == mem_.files.end()) return std::nullopt;
    qn::EntryInfo info;
    info.kind = qn::EntryKind::file;
    info.size = static_cast<std::int64_t>(it->second.size());
    info.mtime_ns = 1;
    return info;
  }

 private:
  qn::fuzz::MemFs& mem_;
};

void installed() {
  static const bool done = [] {
    qn::fuzz::World& w = qn::fuzz::world();
    static StampedFs fs(w.fs);
    static qn::Platform p = w.record;
    p.fs = &fs;
    static qn::ScopedPlatform scoped(p);
    return true;
  }();
  (void)done;
}

bool in_file(const qn::ByteRange& r, std::int64_t size) {
  return r.offset >= 0 && r.length > 0 && r.offset <= size && r.length <= size - r.offset;
}

void check_plan(const qn::ThumbPlan& p, Span file, const std::string& bytes, const char* how) {
  using qn::fuzz::check;
  const auto size = static_cast<std::int64_t>(file.size());
  if (!p.picture) {
    check(!p.embedded, how, bytes);
    return;
  }
  check(in_file(*p.picture, size), "a picture lies inside the file", bytes);
  if (p.embedded) {
    check(p.kind == qn::FileKind::jpeg || p.kind == qn::FileKind::heif,
          "only a JPEG or HEIF file embeds a thumbnail", bytes);
    check(qn::sniff_kind(file.subspan(static_cast<std::size_t>(p.picture->offset))) ==
              qn::FileKind::jpeg,
          "an embedded thumbnail is a JPEG", bytes);
  } else {
    check(*p.picture == (qn::ByteRange{0, size}) && size <= qn::kThumbWholeMax &&
              !qn::served_type(p.kind).empty(),
          "otherwise the picture is the whole small image", bytes);
  }
}

// Within the bounded reader's budget: its blocks, each read once per load.
void check_budget(const CheckedSource& s, const std::string& bytes, const char* how) {
  qn::fuzz::check(s.reads <= qn::kReadLoadsMax &&
                      s.bytes_read <= std::uint64_t{qn::kReadLoadsMax} * qn::kReadBlock,
                  how, bytes);
}

// The month folder of t in every layout: a fixed number of folders of digits (and '_' or
// '-') below the phone folder, none of them empty, "." or "..".
void check_folder(const qn::CivilTime& t, const std::string& bytes) {
  using qn::fuzz::check;
  const char sep = qn::platform().sys->sys_path_separator();
  for (qn::MonthLayout layout :
       {qn::MonthLayout::flat, qn::MonthLayout::year_month, qn::MonthLayout::year_dated_month}) {
    const std::string sub = qn::month_subfolder(t, layout);
    std::size_t parts = 1;
    for (char c : sub) {
      if (c == sep) {
        ++parts;
        continue;
      }
      check((c >= '0' && c <= '9') || c == '_' || c == '-',
            "a month folder's name is digits and its marks", bytes);
    }
    check(parts == (layout == qn::MonthLayout::flat ? 1u : 2u),
          "a month is one or two folders deep", bytes);
    check(sub.find(std::string(2, sep)) == std::string::npos && sub.front() != sep &&
              sub.back() != sep,
          "no month folder has an empty name", bytes);
    check(sub.size() == (layout == qn::MonthLayout::flat         ? 7u
                         : layout == qn::MonthLayout::year_month ? 7u
                                                                 : 12u),
          "a month folder's path is of its layout's length", bytes);
  }
}

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01 UTC

void check_date(const std::optional<qn::CaptureDate>& date, const std::string& bytes) {
  using qn::fuzz::check;
  if (!date) return;
  check(date->written || date->utc, "a date holds a date", bytes);
  if (date->written) {
    const qn::CivilTime& t = *date->written;
    check(
        t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31,
        "a written date names a month folder", bytes);
  }
  const std::optional<qn::CivilTime> month = qn::capture_month(*date);
  if (month) {
    check(month->month >= 1 && month->month <= 12, "the month is a month", bytes);
    check_folder(*month, bytes);
  }
}

// The bytes' start as a file's name: a date it gives is one that can be, from 1990 to a day
// after now; what placement files by, whatever the file holds, names a folder inside.
void check_name(const std::optional<qn::CaptureDate>& date, const std::string& bytes) {
  using qn::fuzz::check;
  const std::string name = bytes.substr(0, 64);
  if (const std::optional<qn::CivilTime> t = qn::name_date(name, kNow)) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    check(t->year >= 1990 && t->year <= 2026 && t->month >= 1 && t->month <= 12 && t->day >= 1 &&
              t->day <= kDays[t->month - 1] && t->hour < 24 && t->minute < 60 && t->second < 60,
          "a name's date can be", bytes);
    check(t->year < 2026 || (t->month == 1 && t->day <= 2), "a name's date is not in the future",
          bytes);
  }
  if (const std::optional<qn::CivilTime> m = qn::filing_month(date, name, kNow)) {
    check_folder(*m, bytes);
  }
}

std::uint64_t next_entry = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  installed();
  World& w = world();
  w.clear();
  // libFuzzer's copy of the input is exactly its size: a read one past it is seen.
  const Span file(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto n = static_cast<std::int64_t>(size);

  // The capture date from a source: inside the file, within the budget.
  CheckedSource dated(file);
  const std::optional<qn::CaptureDate> date = qn::read_capture_date(dated);
  check(!dated.outside, "the date reader reads only inside the file", bytes);
  check_budget(dated, bytes, "the date reader stays within its budget");
  check_date(date, bytes);
  check_name(date, bytes);

  // The Exif place both users walk to: a block inside the file.
  CheckedSource placed(file);
  if (const std::optional<qn::ExifPlace> p = qn::find_exif(placed)) {
    check(p->offset >= 0 && p->length >= 8 && p->offset <= n && p->length <= n - p->offset,
          "the Exif place lies inside the file", bytes);
  }
  check(!placed.outside, "the Exif walk reads only inside the file", bytes);
  check_budget(placed, bytes, "the Exif walk stays within its budget");

  // The whole file as the head, with and without a source: the same plan.
  const qn::ThumbPlan in_head = qn::plan_thumb(file, n);
  check_plan(in_head, file, bytes, "no picture, nothing embedded (head)");
  CheckedSource whole(file);
  const qn::ThumbPlan sourced = qn::plan_thumb(file, n, &whole);
  check(!whole.outside, "the source is read only inside the file", bytes);
  check_plan(sourced, file, bytes, "no picture, nothing embedded (source)");
  check(in_head.kind == sourced.kind && in_head.picture == sourced.picture &&
            in_head.embedded == sourced.embedded,
        "the head and the source give one plan", bytes);

  // A head of part of the file (the last byte says how much), the rest there to be read
  // through the source only: the plan still lies inside the file.
  const std::size_t cut = size == 0 ? 0 : size * data[size - 1] / 255;
  CheckedSource rest(file);
  const qn::ThumbPlan part = qn::plan_thumb(file.first(cut), n, &rest);
  check(!rest.outside, "the source is read only inside the file (part)", bytes);
  check_plan(part, file, bytes, "no picture, nothing embedded (part)");

  // The bytes as a TIFF structure of their own.
  if (const std::optional<qn::ByteRange> r = qn::exif_thumbnail(file)) {
    check(in_file(*r, n), "an Exif thumbnail lies inside its block", bytes);
  }

  // Placed, as the upload reads it through the platform's calls: the same date.
  const std::string partial = "/photos/pixel/.partial/f";
  w.fs.files[partial] = bytes;
  {
    qn::Fs& fs = *qn::platform().fs;
    const qn::File f = fs.fs_open_read(partial);
    check(f.valid(), "the file opens", bytes);
    const std::optional<qn::CaptureDate> from_file = qn::read_capture_date(f);
    fs.fs_close(f);
    check(from_file.has_value() == date.has_value() && (!date || from_file->utc == date->utc),
          "the file gives the source's date", bytes);
    check(w.fs.open_count() == 0, "no handle left open", bytes);
    check(w.fs.files[partial] == bytes && w.fs.written_paths.empty(), "the file is only read",
          bytes);
  }

  // Saved, and asked for by the page: what is served is the planned bytes, typed by them.
  const std::string path = "/photos/pixel/f";
  w.fs.files[path] = bytes;
  qn::StatusEvent e;
  e.entry = ++next_entry;
  e.path = path;
  e.stamp = qn::file_stamp(path);
  check(e.stamp.known, "the saved file has a stamp", bytes);
  const std::optional<qn::ServedPicture> thumb = qn::read_picture(e, qn::PictureUse::thumbnail);
  check(thumb.has_value() == sourced.picture.has_value(), "a planned thumbnail is served", bytes);
  if (thumb) {
    check(thumb->bytes == bytes.substr(static_cast<std::size_t>(sourced.picture->offset),
                                       static_cast<std::size_t>(sourced.picture->length)),
          "the thumbnail served is the planned bytes", bytes);
    check(!thumb->type.empty() &&
              thumb->type == qn::served_type(qn::sniff_kind(
                                 {reinterpret_cast<const unsigned char*>(thumb->bytes.data()),
                                  thumb->bytes.size()})),
          "the thumbnail's type is its own", bytes);
  }
  const std::optional<qn::ServedPicture> image = qn::read_picture(e, qn::PictureUse::whole);
  check(image.has_value() == !qn::served_type(sourced.kind).empty(),
        "a picture a browser shows is served whole", bytes);
  if (image) check(image->bytes == bytes, "the image served is the file", bytes);
  const qn::PictureInfo info = qn::picture_info(e);
  check(info.kind == qn::kind_word(sourced.kind) && info.thumbnail == sourced.picture.has_value() &&
            info.whole == image.has_value(),
        "the page says what is served", bytes);
  check(w.fs.open_count() == 0, "no handle left open", bytes);
  check(w.fs.written_paths.empty(), "the file is only read", bytes);
  return 0;
}
