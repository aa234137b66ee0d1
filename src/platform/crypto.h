// HMAC-SHA256 and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn {

struct MacCtx;  // one keyed HMAC-SHA256 computation; opaque

class Crypto {
 public:
  virtual ~Crypto() = default;

  // Opens the process-wide HMAC-SHA256 provider. Called once by run_server before the first
  // worker; never closed. Its failure shows up as wrong digests later.
  virtual void crypto_open_provider() noexcept = 0;
  // Creates one computation keyed with key[0..len): the key schedule is done here, once,
  // and kept for crypto_mac_restart. Null only if the provider is unusable.
  virtual MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept = 0;
  // Starts a new message on the same key from the state the key schedule left, whatever
  // was fed or finished before, without scheduling the key again. False when the platform
  // could not; the context then gives no valid digest until a restart succeeds.
  virtual bool crypto_mac_restart(MacCtx* ctx) noexcept = 0;
  // A feed that fails is remembered: the message's finish then reports false.
  virtual void crypto_mac_feed(MacCtx* ctx, const void* data, std::size_t len) noexcept = 0;
  // Writes the 32-byte digest; false (out undefined) when none could be computed for this
  // message. The context may not be fed again until a restart. What a failed digest stands
  // for is the caller's choice.
  virtual bool crypto_mac_finish(MacCtx* ctx, std::uint8_t out[32]) noexcept = 0;
  virtual void crypto_mac_destroy(MacCtx* ctx) noexcept = 0;
  // Fills buf from the system's preferred random generator; false on failure.
  virtual bool crypto_random(void* buf, std::size_t n) noexcept = 0;
};

}  // namespace qn
