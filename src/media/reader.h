// Bytes of a file as the media walks read them: a source (a file, or bytes in memory) and
// the one bounded reader every walk goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // All size() bytes when the source holds them in memory, so they are read in place;
  // nullptr otherwise.
  virtual const unsigned char* memory() const noexcept { return nullptr; }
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
  const unsigned char* memory() const noexcept override { return b_.data(); }

 private:
  std::span<const unsigned char> b_;
};

// Reads go through one cached block, so the walks can read field by field without a system
// call each; the count of blocks loaded is the reader's whole budget, whatever the file says
// of itself. A source in memory is read in place, its blocks counted all the same.
constexpr std::size_t kReadBlock = 16384;
constexpr int kReadLoadsMax = 1024;  // 16 MiB of a file at most

class BoundedReader {
 public:
  explicit BoundedReader(ByteSource& src) noexcept;
  // Bytes in memory, read in place.
  explicit BoundedReader(std::span<const unsigned char> bytes) noexcept
      : src_(nullptr), size_(static_cast<std::int64_t>(bytes.size())), memory_(bytes.data()) {}
  BoundedReader(const BoundedReader&) = delete;
  BoundedReader& operator=(const BoundedReader&) = delete;

  std::int64_t size() const noexcept { return size_; }

  // n bytes at off, all inside the file; false outside it or once the budget is spent.
  bool read(std::int64_t off, void* out, std::size_t n) noexcept {
    if (const unsigned char* p = in_block(off, n)) {
      if (n > 0) std::memcpy(out, p, n);
      return true;
    }
    return inside(off, n) && read_across(off, static_cast<unsigned char*>(out), n);
  }

  // An unsigned number of n bytes (0 to 8) at off, big- or little-endian.
  bool number(std::int64_t off, std::size_t n, bool big, std::uint64_t& v) noexcept {
    unsigned char b[8];
    const unsigned char* p = n <= sizeof b ? in_block(off, n) : nullptr;
    if (p == nullptr) {
      if (n > sizeof b || !read(off, b, n)) return false;
      p = b;
    }
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[big ? i : n - 1 - i];
    return true;
  }

 private:
  bool inside(std::int64_t off, std::size_t n) const noexcept {
    return off >= 0 && off <= size_ && static_cast<std::uint64_t>(n) <= std::uint64_t(size_ - off);
  }
  // The n bytes at off where they lie wholly in the block last loaded (most reads are a
  // field of it), else nullptr.
  const unsigned char* in_block(std::int64_t off, std::size_t n) const noexcept {
    if (block_at_ < 0 || off < block_at_ ||
        static_cast<std::uint64_t>(off - block_at_) + n > block_len_) {
      return nullptr;
    }
    return block_data_ + (off - block_at_);
  }
  // The read block by block, loading each one it needs.
  bool read_across(std::int64_t off, unsigned char* dst, std::size_t n) noexcept;

  ByteSource* const src_;  // nullptr for bytes in memory
  const std::int64_t size_;
  const unsigned char* const memory_;
  unsigned char block_[kReadBlock];
  const unsigned char* block_data_ = block_;  // the loaded block's bytes
  std::int64_t block_at_ = -1;
  std::size_t block_len_ = 0;
  int loads_ = 0;
};

}  // namespace qn
