// A file's data digest fed from a ring of piece buffers, on a helper thread or inline.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "wire/digest.h"

namespace qn {

// Feeds a digest from a ring of buffers: while a helper thread digests the pieces already
// submitted, the caller fills the next ones (from the network or from a file). Pieces are
// digested whole and in the order submitted, so the digest sees the file's bytes in file
// order. With a few pieces of slack neither thread waits for the other at every piece,
// which costs more than the digest on a loaded machine. Without a helper every piece is
// digested at once on the caller's thread. The upload and the sender both use it.
//
// One caller thread. The helper is detached: it shares only the pipe's own state, which it
// keeps alive until it has seen the pipe go, and touches the digest only while a piece is
// pending, so it never reaches freed memory.
class DigestPipe {
 public:
  static constexpr int kBuffers = 4;

  // digest is fed by the pipe until it is drained or destroyed and must outlive it. Each
  // buffer holds piece bytes. want_helper asks for a helper thread, started through the
  // platform; when none can be started the pieces are digested inline. False from ok() when
  // the buffers cannot be had: then nothing else may be called.
  DigestPipe(Hmac& digest, std::size_t piece, bool want_helper) noexcept;
  // Drains and lets the helper go.
  ~DigestPipe();
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  bool ok() const noexcept { return state_ != nullptr; }
  // Whether a helper thread digests the pieces.
  bool has_helper() const noexcept { return helper_; }
  std::size_t piece() const noexcept { return piece_; }

  // The buffer to fill next, piece() bytes; waits while the helper still has to digest what
  // it held (only when all buffers are pending).
  unsigned char* buffer() noexcept;
  // Hands the first n bytes (n <= piece()) of the buffer that buffer() gave to the digest.
  // They may still be read, not changed, until buffer() gives the same buffer again.
  void submit(std::size_t n) noexcept;
  // Waits until every submitted piece is in the digest.
  void drain() noexcept;
  // Drains and finishes the digest.
  Digest finish() noexcept;

  // All buffers as one block of kBuffers * piece() bytes, to borrow once drained (placement
  // compares files in it). buffer() must not be called while it is lent.
  std::span<unsigned char> scratch() noexcept { return {ring_, kBuffers * piece_}; }

 private:
  struct State;

  std::shared_ptr<State> state_;
  Hmac* digest_;
  unsigned char* ring_ = nullptr;  // the state's buffers, slot i at i * piece_
  std::size_t piece_;
  bool helper_ = false;
  bool free_ = true;  // the buffer at tail_ is known to hold no pending piece
  int tail_ = 0;      // the buffer buffer() gives
};

}  // namespace qn
