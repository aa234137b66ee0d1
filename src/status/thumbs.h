// The pictures of the page's strip: what a saved file can show of itself. The bytes served
// come from the file alone (its embedded Exif thumbnail, or the whole image when it is
// small) and their content type from their own signature, never from the name; a file
// that is not a picture a browser shows gets a tile the page draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "board/board.h"
#include "intake/capture_date.h"

namespace qn {

enum class FileKind { jpeg, png, gif, webp, heif, video, other };

constexpr std::size_t kThumbHeadBytes = 256 * 1024;           // read from a file's start
constexpr std::int64_t kThumbWholeMax = 4 * 1024 * 1024;      // whole image as thumbnail
constexpr std::int64_t kPictureServedMax = 32 * 1024 * 1024;  // an image opened by a click

// What the first bytes of a file say it is.
FileKind sniff_kind(std::span<const unsigned char> head) noexcept;

// The content type the page serves bytes of this kind with: only still images a browser
// decodes and never runs. Empty for every other kind, which is never served.
std::string_view served_type(FileKind kind) noexcept;

// A word for the page's tile and the JSON: "image", "heif", "video" or "other".
std::string_view kind_word(FileKind kind) noexcept;

// Where an Exif block's thumbnail lies: tiff is the block from its byte-order mark on; the
// offset is from there. Nothing when IFD1 names no thumbnail or it does not lie within tiff.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> exif_thumbnail(std::span<const unsigned char> tiff) noexcept;

// What the strip shows of a file of size bytes that starts with head (its first bytes,
// up to kThumbHeadBytes). A HEIF file's Exif item may lie anywhere in it: it is looked for
// in file when that is given, else in head alone.
struct ThumbPlan {
  FileKind kind = FileKind::other;
  std::optional<ByteRange> picture;  // the bytes to show, within the file
  bool embedded = false;             // they are the file's Exif thumbnail
};
ThumbPlan plan_thumb(std::span<const unsigned char> head, std::int64_t size,
                     ByteSource* file = nullptr) noexcept;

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
