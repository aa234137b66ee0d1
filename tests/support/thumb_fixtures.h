// Pictures with an Exif thumbnail, for the thumbnail plan and the page that serves it.
#pragma once

#include <span>
#include <string>

#include "support/capture_fixtures.h"

namespace qn::test {

inline std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline void put16le(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32le(std::string& s, unsigned v) {
  put16le(s, v & 0xFFFF);
  put16le(s, v >> 16);
}

inline const std::string kThumb =
    std::string("\xFF\xD8\xFF\xDB", 4) + std::string(60, 'T') + "\xFF\xD9";
inline const std::string kScan =
    std::string("\xFF\xDA\x00\x08", 4) + std::string(200, 'S') + "\xFF\xD9";

// A JPEG whose APP1 Exif block names thumb_len bytes at thumb_at (from the TIFF start) in
// IFD1, with kThumb placed right after the IFD; then the image data.
inline std::string exif_jpeg(int thumb_at_shift = 0, int thumb_len_shift = 0) {
  std::string tiff = "II*";
  tiff += '\0';
  put32le(tiff, 8);
  put16le(tiff, 0);  // IFD0 without entries
  put32le(tiff, 14);
  put16le(tiff, 2);
  const unsigned at = 14 + 2 + 24 + 4;
  put16le(tiff, 0x0201);
  put16le(tiff, 4);
  put32le(tiff, 1);
  put32le(tiff, at + thumb_at_shift);
  put16le(tiff, 0x0202);
  put16le(tiff, 4);
  put32le(tiff, 1);
  put32le(tiff, static_cast<unsigned>(kThumb.size()) + thumb_len_shift);
  put32le(tiff, 0);
  tiff += kThumb;
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string out = "\xFF\xD8\xFF\xE1";
  out += static_cast<char>((app1.size() + 2) >> 8);
  out += static_cast<char>((app1.size() + 2) & 0xFF);
  return out + app1 + kScan;
}

inline std::string plain_jpeg() { return std::string("\xFF\xD8", 2) + kScan; }

// A HEIC whose Exif item holds a TIFF structure in either byte order, with thumb (if any)
// named in IFD1; image is the image item's bytes, in front of the Exif item.
inline std::string exif_heic(bool big, const std::string& thumb,
                             const std::string& image = "image data of some length") {
  return heic(tiff(big, {{kTagMake, "Camera"}}, {}, thumb), 0, image);
}

inline const std::string kPng =
    std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(40, 'p');

}  // namespace qn::test
