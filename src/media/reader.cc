/*
 * Serves byte requests from a file or from memory. A read the cached block cannot answer whole
 * reaches read_across, which loads aligned blocks and copies from each in turn, so a failure
 * midway can leave the output partly written. The load count is never reset and so bounds the
 * reader's whole life.
 */
#include "media/reader.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace qn {

FileSource::FileSource(File f) noexcept : f_(f), size_(platform().fs->fs_size(f).value_or(0)) {}

bool FileSource::read_at(std::int64_t offset, void* buf, std::size_t n) noexcept {
  Fs& fs = *platform().fs;
  if (!fs.fs_seek(f_, offset).ok()) return false;
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const IoResult got = fs.fs_read(f_, p, n);
    // A short read is continued, but zero bytes means the file ended early and would loop forever
    // if accepted.
    if (!got.status.ok() || got.bytes == 0 || got.bytes > n) return false;
    p += got.bytes;
    n -= got.bytes;
  }
  return true;
}

bool SpanSource::read_at(std::int64_t offset, void* buf, std::size_t n) noexcept {
  if (offset < 0 || static_cast<std::uint64_t>(offset) > b_.size() ||
      n > b_.size() - static_cast<std::size_t>(offset)) {
    return false;
  }
  if (n > 0) std::memcpy(buf, b_.data() + offset, n);
  return true;
}

BoundedReader::BoundedReader(ByteSource& src) noexcept
    : src_(&src), size_(std::max<std::int64_t>(src.size(), 0)), memory_(src.memory()) {}

bool BoundedReader::read_across(std::int64_t off, unsigned char* dst, std::size_t n) noexcept {
  while (n > 0) {
    if (block_at_ < 0 || off < block_at_ || off >= block_at_ + std::int64_t(block_len_)) {
      if (++loads_ > kReadLoadsMax) return false;
      // Offset 20000 loads the block at 16384; the last block is cut to the file's end.
      const std::int64_t at = off - off % std::int64_t{kReadBlock};
      const auto len = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, size_ - at));
      if (memory_ != nullptr) {
        block_data_ = memory_ + at;
      } else if (!src_->read_at(at, block_, len)) {
        // The failed read may have overwritten part of block_, so the old block must not be served
        // again.
        block_at_ = -1;
        return false;
      } else {
        block_data_ = block_;
      }
      block_at_ = at;
      block_len_ = len;
    }
    const auto from = static_cast<std::size_t>(off - block_at_);
    const std::size_t take = std::min(n, block_len_ - from);
    std::memcpy(dst, block_data_ + from, take);
    dst += take;
    off += static_cast<std::int64_t>(take);
    n -= take;
  }
  return true;
}

}  // namespace qn
