#include "status/thumbs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

using Bytes = std::span<const unsigned char>;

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
  } catch (const std::bad_alloc&) {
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
