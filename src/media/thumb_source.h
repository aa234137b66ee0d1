// What a saved file can show of itself on the page's strip: its kind from its signature,
// its embedded Exif thumbnail, or the whole image when it is small. Reads only the bytes it
// is given (a file's head, and for a HEIF file a source for the whole of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "media/reader.h"

namespace qn {

enum class FileKind { jpeg, png, gif, webp, heif, video, other };

constexpr std::size_t kThumbHeadBytes = 256 * 1024;       // read from a file's start
constexpr std::int64_t kThumbWholeMax = 4 * 1024 * 1024;  // whole image as thumbnail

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

}  // namespace qn
