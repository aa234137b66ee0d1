#include "status/thumbs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/thumb_fixtures.h"

namespace qn {
namespace {

using test::exif_heic;
using test::exif_jpeg;
using test::kPng;
using test::kThumb;

// Gives each test its own directory and makes events that match real files on disk, stamp
// included.
class SavedPicture : public ::testing::Test {
 protected:
  StatusEvent saved(const std::string& name, const std::string& data) {
    StatusEvent e;
    e.entry = ++entries_;
    e.name = name;
    e.path = dir_.join(name);
    EXPECT_TRUE(test::write_file(e.path, data));
    // Read after the write, so that the stamp describes the finished file. Anything that later
    // changes the size or a time makes the event stale.
    const std::optional<EntryInfo> info = platform().fs->fs_stat(e.path);
    EXPECT_TRUE(info.has_value());
    e.stamp = {true, info->size, info->mtime_ns, info->ctime_ns};
    return e;
  }
  test::TempDir dir_;
  // Raised before each use, so no two events of a test share an entry number.
  std::uint64_t entries_ = 100;
};

TEST_F(SavedPicture, ServesWhatTheFileHoldsUntilItChanges) {
  const std::string exif = exif_jpeg();
  const StatusEvent cam = saved("IMG_1.jpg", exif);
  std::optional<ServedPicture> thumb = read_picture(cam, PictureUse::thumbnail);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->type, "image/jpeg");
  EXPECT_EQ(thumb->bytes, kThumb);
  std::optional<ServedPicture> whole = read_picture(cam, PictureUse::whole);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, exif);
  // A lead (a reply's head) made from the type and length comes first in the same buffer.
  const PictureLead lead = [](std::string_view type, std::size_t n) {
    return std::string(type) + " " + std::to_string(n) + "\n";
  };
  whole = read_picture(cam, PictureUse::whole, lead);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, "image/jpeg " + std::to_string(exif.size()) + "\n" + exif);
  thumb = read_picture(cam, PictureUse::thumbnail, lead);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->bytes, "image/jpeg " + std::to_string(kThumb.size()) + "\n" + kThumb);
  const PictureInfo info = picture_info(cam);
  EXPECT_EQ(info.kind, "image");
  EXPECT_TRUE(info.thumbnail && info.whole);

  const StatusEvent fake = saved("IMG_2.jpg", "<!DOCTYPE html><script>x()</script>");
  EXPECT_FALSE(read_picture(fake, PictureUse::thumbnail));
  EXPECT_FALSE(read_picture(fake, PictureUse::whole));
  EXPECT_EQ(picture_info(fake).kind, "other");

  // Written over with bytes of the same length (at another time, as a clock tick may pass
  // unseen between two writes here), then removed: not what was saved.
  std::string other = exif;
  other[other.size() - 3] = 'Z';
  ASSERT_TRUE(test::write_file(cam.path, other));
  Status st;
  File f = platform().fs->fs_open_exclusive(cam.path, st);
  ASSERT_TRUE(f.valid());
  EXPECT_TRUE(platform().fs->fs_set_mtime(f, 1'000'000'000).ok());
  platform().fs->fs_close(f);
  EXPECT_FALSE(read_picture(cam, PictureUse::thumbnail)) << "changed since saved";
  EXPECT_EQ(picture_info(cam).kind, "gone");
  ASSERT_TRUE(platform().fs->fs_remove(cam.path).ok());
  EXPECT_FALSE(read_picture(cam, PictureUse::whole)) << "gone";

  // A HEIC's Exif item behind more image data than the head read of a file: found in the
  // file, and only its thumbnail served, never the HEIC itself.
  const StatusEvent heic =
      saved("IMG_4.heic", exif_heic(true, kThumb, std::string(kThumbHeadBytes + 100, 'i')));
  thumb = read_picture(heic, PictureUse::thumbnail);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->type, "image/jpeg");
  EXPECT_EQ(thumb->bytes, kThumb);
  EXPECT_FALSE(read_picture(heic, PictureUse::whole));
  const PictureInfo heic_info = picture_info(heic);
  EXPECT_EQ(heic_info.kind, "heif");
  EXPECT_TRUE(heic_info.thumbnail);
  EXPECT_FALSE(heic_info.whole);
  const StatusEvent bare = saved("IMG_5.heic", exif_heic(false, ""));
  EXPECT_FALSE(read_picture(bare, PictureUse::thumbnail)) << "a tile";
  EXPECT_EQ(picture_info(bare).kind, "heif");
  EXPECT_FALSE(picture_info(bare).thumbnail);

  StatusEvent unknown = saved("IMG_3.png", kPng);
  unknown.stamp = FileStamp{};
  EXPECT_FALSE(read_picture(unknown, PictureUse::thumbnail)) << "no stamp, nothing to trust";
}

}  // namespace
}  // namespace qn
