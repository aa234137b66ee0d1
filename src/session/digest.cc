/*
 * Digest functions with fixed results: keys and data are ignored, and hex texts come back empty.
 */
#include "session/digest.h"
namespace qn {
Hmac::Hmac(const void*, std::size_t) noexcept : ctx_(nullptr) {}
Hmac::~Hmac() {}
void Hmac::feed(const void*, std::size_t) noexcept {}
Digest Hmac::finish() noexcept { return {}; }
std::string to_hex(const std::uint8_t*, std::size_t) { return {}; }
std::string hmac_hex(const void*, std::size_t, std::string_view) { return {}; }
// False even for two identical texts, so no signature matches here.
bool hex64_equal(const char*, const char*) noexcept { return false; }
}  // namespace qn
