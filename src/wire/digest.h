// Keyed digests: HMAC-SHA256 on the process-wide provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace qn {

using Digest = std::array<std::uint8_t, 32>;

// One HMAC-SHA256 computation in steps: keyed at construction, fed any number of times,
// finished once; the platform's object is destroyed with this holder.
class Hmac {
 public:
  Hmac(const void* key, std::size_t key_len) noexcept;
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void feed(const void* data, std::size_t len) noexcept;
  void feed(std::string_view text) noexcept { feed(text.data(), text.size()); }
  // Random bytes when the computation could not be created or finished.
  Digest finish() noexcept;
  // False when the platform could not create the computation.
  bool usable() const noexcept { return ctx_ != nullptr; }

 private:
  MacCtx* ctx_;
  bool finished_ = false;
};

// A keyed digest you can run many messages through: the key is scheduled once, at
// construction, and every message starts from the state that left, so a session signs and
// checks its commands without setting the key up again for each. One thread at a time.
class KeyedDigest {
 public:
  KeyedDigest(const void* key, std::size_t key_len) noexcept;
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  // HMAC-SHA256 of message as 64 lowercase hex characters and a NUL; 64 LF characters,
  // which match no received text, when the digest cannot be computed.
  void hex(std::string_view message, char (&out)[65]) noexcept;
  // The raw digest; unpredictable bytes when it cannot be computed.
  Digest digest(std::string_view message) noexcept;
  // False when the platform could not schedule the key.
  bool usable() const noexcept { return ctx_ != nullptr; }

 private:
  // False when the message could not be started (no key schedule, a failed restart); a
  // failed finish leaves unmatchable bytes in d.
  bool run(std::string_view message, Digest& d) noexcept;

  MacCtx* ctx_;
  bool at_start_ = true;  // ctx_ stands at the keyed start: the first message needs no restart
};

// Lowercase hex of bytes, two digits per byte.
std::string to_hex(const std::uint8_t* bytes, std::size_t n);

// HMAC-SHA256 of message under key, as 64 lowercase hex characters; 64 LF characters, which
// match no received text, when the digest cannot be computed.
std::string hmac_hex(const void* key, std::size_t key_len, std::string_view message);
// The same into out: 64 characters and a NUL, with no allocation.
void hmac_hex(const void* key, std::size_t key_len, std::string_view message,
              char (&out)[65]) noexcept;

// True when both NUL-terminated texts are exactly 64 characters and equal; all 64 positions
// are always compared, so the time does not tell where they differ.
bool hex64_equal(const char* a, const char* b) noexcept;
// The same for texts given with their lengths (a field viewed in a received line).
bool hex64_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace qn
