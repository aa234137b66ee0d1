// The pictures of the page's strip, served from saved files. The bytes served come from the
// file alone (what media/thumb_source plans: its embedded Exif thumbnail, or the whole image
// when it is small) and their content type from their own signature, never from the name; a
// file that is not a picture a browser shows gets a tile the page draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"
#include "media/thumb_source.h"

namespace qn {

constexpr std::int64_t kPictureServedMax = 32 * 1024 * 1024;  // an image opened by a click

// Bytes of a saved file for the page, with their content type: bytes holds what the lead
// made, then the picture's own bytes.
struct ServedPicture {
  std::string type;
  std::string bytes;
};
enum class PictureUse { thumbnail, whole };
// What goes in front of a picture in the same buffer (a reply's head), made from its type
// and length before it is read, so a whole image is held once and never copied behind it.
using PictureLead = std::string (*)(std::string_view type, std::size_t length);
// The thumbnail, or the whole image (up to kPictureServedMax), of the file a recent-list
// entry saved. Nothing when it is gone, is not what was saved (size or times differ from
// the stamp), has no picture to show, or cannot be read, or its bytes are not of the type
// they were planned as. Any thread.
std::optional<ServedPicture> read_picture(const StatusEvent& entry, PictureUse use,
                                          PictureLead lead = nullptr);

// What the page says of an entry's file: its kind and whether a thumbnail and a whole
// image can be had, kept per entry so each file is read once while it is listed.
struct PictureInfo {
  std::string_view kind;  // kind_word, or "gone" when the file is not what was saved
  bool thumbnail = false;
  bool whole = false;
};
PictureInfo picture_info(const StatusEvent& entry);

}  // namespace qn
