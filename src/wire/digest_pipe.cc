#include "wire/digest_pipe.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace qn {

// Shared with the helper thread, which holds it until it has seen quit.
struct DigestPipe::State {
  std::mutex mu;
  std::condition_variable wake;  // a piece or quit, for the helper
  std::condition_variable done;  // a buffer free again or the ring empty, for the caller
  Hmac* digest = nullptr;
  std::unique_ptr<unsigned char[]> buffers;
  std::size_t piece = 0;
  std::size_t length[kBuffers] = {};
  int pending = 0;  // submitted, not yet digested; they end just before the caller's tail
  int head = 0;     // the oldest pending piece
  bool quit = false;

  // The helper's loop. The caller waits only for a free buffer (pending below kBuffers) or
  // for the end (pending 0), so only those two steps are announced.
  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return pending > 0 || quit; });
      if (pending == 0) return;
      const int i = head;
      const std::size_t n = length[i];
      lock.unlock();
      digest->feed(buffers.get() + i * piece, n);
      lock.lock();
      head = (head + 1) % kBuffers;
      if (--pending == kBuffers - 1 || pending == 0) done.notify_one();
    }
  }
};

DigestPipe::DigestPipe(Hmac& digest, std::size_t piece, bool want_helper) noexcept
    : digest_(&digest), piece_(piece) {
  if (piece > SIZE_MAX / kBuffers) return;
  try {
    auto state = std::make_shared<State>();
    state->buffers.reset(new (std::nothrow) unsigned char[kBuffers * piece]);
    if (!state->buffers) return;
    state->digest = &digest;
    state->piece = piece;
    if (want_helper) {
      helper_ = platform().sys->sys_start_thread([st = state] { st->serve(); });
    }
    ring_ = state->buffers.get();
    state_ = std::move(state);
  } catch (const std::bad_alloc&) {
    helper_ = false;
  }
}

DigestPipe::~DigestPipe() {
  if (!state_) return;
  drain();
  if (helper_) {
    {
      std::lock_guard lock(state_->mu);
      state_->quit = true;
    }
    state_->wake.notify_one();
  }
}

unsigned char* DigestPipe::buffer() noexcept {
  if (!free_) {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.done.wait(lock, [&] { return st.pending < kBuffers; });
    free_ = true;
  }
  return ring_ + static_cast<std::size_t>(tail_) * piece_;
}

void DigestPipe::submit(std::size_t n) noexcept {
  if (!helper_) {
    digest_->feed(ring_ + static_cast<std::size_t>(tail_) * piece_, n);
  } else {
    State& st = *state_;
    int pending;
    {
      std::lock_guard lock(st.mu);
      st.length[tail_] = n;
      pending = ++st.pending;
    }
    // The helper sleeps only on an empty ring.
    if (pending == 1) st.wake.notify_one();
    free_ = pending < kBuffers;
  }
  tail_ = (tail_ + 1) % kBuffers;
}

void DigestPipe::drain() noexcept {
  if (!helper_) return;
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.done.wait(lock, [&] { return st.pending == 0; });
  free_ = true;
}

Digest DigestPipe::finish() noexcept {
  drain();
  return digest_->finish();
}

}  // namespace qn
