// Bytes of a file as the media walks read them: a source (a file, or bytes in memory) and
// the one bounded reader every walk goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/types.h"

namespace qn {

// What the reader reads from: a file, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() const noexcept = 0;
  // Exactly n bytes at offset; false when they cannot all be had.
  virtual bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept = 0;
};

// A file open for reading, as a source: its size when made, and reads through the
// platform's file calls (which move its position).
class FileSource final : public ByteSource {
 public:
  explicit FileSource(File f) noexcept;
  std::int64_t size() const noexcept override { return size_; }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override;

 private:
  File f_;
  std::int64_t size_;
};

// Bytes in memory as a source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const unsigned char> b) noexcept : b_(b) {}
  std::int64_t size() const noexcept override { return static_cast<std::int64_t>(b_.size()); }
  bool read_at(std::int64_t offset, void* buf, std::size_t n) noexcept override;

 private:
  std::span<const unsigned char> b_;
};

// Reads go through one cached block, so the walks can read field by field without a system
// call each; the count of blocks loaded is the reader's whole budget, whatever the file says
// of itself.
constexpr std::size_t kReadBlock = 16384;
constexpr int kReadLoadsMax = 1024;  // 16 MiB of a file at most

class BoundedReader {
 public:
  explicit BoundedReader(ByteSource& src) noexcept;
  BoundedReader(const BoundedReader&) = delete;
  BoundedReader& operator=(const BoundedReader&) = delete;

  std::int64_t size() const noexcept { return size_; }

  // n bytes at off, all inside the file; false outside it or once the budget is spent.
  bool read(std::int64_t off, void* out, std::size_t n) noexcept;

  // An unsigned number of n bytes (0 to 8) at off, big- or little-endian.
  bool number(std::int64_t off, std::size_t n, bool big, std::uint64_t& v) noexcept;

 private:
  ByteSource& src_;
  const std::int64_t size_;
  unsigned char block_[kReadBlock];
  std::int64_t block_at_ = -1;
  std::size_t block_len_ = 0;
  int loads_ = 0;
};

}  // namespace qn
