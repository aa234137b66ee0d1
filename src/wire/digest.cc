#include "wire/digest.h"

#include <cstring>

#include "platform/platform.h"

namespace qn {

Hmac::Hmac(const void* key, std::size_t key_len) noexcept
    : ctx_(platform().crypto->crypto_mac_create(key, key_len)) {}

Hmac::~Hmac() {
  if (ctx_) platform().crypto->crypto_mac_destroy(ctx_);
}

void Hmac::feed(const void* data, std::size_t len) noexcept {
  if (ctx_ && !finished_ && len > 0) platform().crypto->crypto_mac_feed(ctx_, data, len);
}

namespace {
// A digest that could not be computed must not be a value a peer can produce, as a fixed
// one (the all-zero digest) would be: a session key nobody knows, a data digest nothing
// matches. The pattern stands in only when the random generator fails as well.
void fill_unmatchable(Digest& d) noexcept {
  if (platform().crypto->crypto_random(d.data(), d.size())) return;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA5 ^ i);
}
}  // namespace

Digest Hmac::finish() noexcept {
  Digest d{};
  if (!ctx_) {
    fill_unmatchable(d);
  } else if (!finished_) {
    finished_ = true;
    if (!platform().crypto->crypto_mac_finish(ctx_, d.data())) fill_unmatchable(d);
  }
  return d;
}

KeyedDigest::KeyedDigest(const void* key, std::size_t key_len) noexcept
    : ctx_(platform().crypto->crypto_mac_create(key, key_len)) {}

KeyedDigest::~KeyedDigest() {
  if (ctx_) platform().crypto->crypto_mac_destroy(ctx_);
}

bool KeyedDigest::run(std::string_view message, Digest& d) noexcept {
  Crypto& c = *platform().crypto;
  if (!ctx_) return false;
  if (!at_start_ && !c.crypto_mac_restart(ctx_)) return false;
  at_start_ = false;
  if (!message.empty()) c.crypto_mac_feed(ctx_, message.data(), message.size());
  if (!c.crypto_mac_finish(ctx_, d.data())) fill_unmatchable(d);
  return true;
}

Digest KeyedDigest::digest(std::string_view message) noexcept {
  Digest d{};
  if (!run(message, d)) fill_unmatchable(d);
  return d;
}

namespace {
// Four bytes at a time: their eight nibbles spread one to a byte, then turned into digits
// all at once ('0' + n, plus 39 more from 'a' on). Every command writes the hex of two
// digests, and a byte at a time cost as much as a quarter of a digest.
void write_hex(const std::uint8_t* bytes, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint64_t nibbles = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      nibbles |= static_cast<std::uint64_t>(bytes[i + j] >> 4) << (16 * j);
      nibbles |= static_cast<std::uint64_t>(bytes[i + j] & 0x0F) << (16 * j + 8);
    }
    const std::uint64_t letters = ((nibbles + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    const std::uint64_t digits = nibbles + 0x3030303030303030ULL + letters * 39;
    for (std::size_t j = 0; j < 8; ++j) out[2 * i + j] = static_cast<char>(digits >> (8 * j));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}
}  // namespace

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out(2 * n, '\0');
  write_hex(bytes, n, out.data());
  return out;
}

std::string hmac_hex(const void* key, std::size_t key_len, std::string_view message) {
  char out[65];
  hmac_hex(key, key_len, message, out);
  return std::string(out, 64);
}

void KeyedDigest::hex(std::string_view message, char (&out)[65]) noexcept {
  Digest d;
  if (run(message, d)) {
    write_hex(d.data(), d.size(), out);
  } else {
    // Received lines never hold an LF, so no proof or signature can equal this.
    for (int i = 0; i < 64; ++i) out[i] = '\n';
  }
  out[64] = '\0';
}

void hmac_hex(const void* key, std::size_t key_len, std::string_view message,
              char (&out)[65]) noexcept {
  KeyedDigest(key, key_len).hex(message, out);
}

bool hex64_equal(const char* a, const char* b) noexcept {
  if (!a || !b) return false;
  // The length test may stop early; it looks at no more than 65 bytes of either text.
  auto length = [](const char* s) {
    std::size_t n = 0;
    while (n < 65 && s[n] != '\0') ++n;
    return n;
  };
  return hex64_equal(std::string_view(a, length(a)), std::string_view(b, length(b)));
}

bool hex64_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != 64 || b.size() != 64) return false;
  // Every position is visited whatever the bytes, so the time does not tell a forger how
  // many leading characters of a signature were right. Eight bytes at a time; the
  // accumulator is volatile so no test of it can be moved into the loop.
  volatile std::uint64_t acc = 0;
  for (std::size_t i = 0; i < 64; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    acc = acc | (x ^ y);
  }
  return acc == 0;
}

}  // namespace qn
