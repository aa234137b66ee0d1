#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/no_destructor.h"
#include "platform/posix/posix.h"

namespace qn {

// The opaque computation handed out by crypto_mac_create. The key schedule is the two
// SHA-256 states after the key block XOR ipad and XOR opad; every message copies them
// instead of hashing the key again. Copying EVP_MD_CTX states measured faster than
// re-initialising a keyed EVP_MAC_CTX with a null key (bench/hmac_bench).
struct MacCtx {
  EVP_MD_CTX* inner = nullptr;  // after key ^ ipad
  EVP_MD_CTX* outer = nullptr;  // after key ^ opad
  EVP_MD_CTX* work = nullptr;   // the message in progress
  bool failed = false;          // the message in progress can give no digest

  ~MacCtx() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(work);
  }
};

namespace posix {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 block size

EVP_MD* g_sha256 = nullptr;
std::once_flag g_sha256_once;

// Fetched once: looking SHA-256 up by name costs more than a short digest.
const EVP_MD* sha256() {
  std::call_once(g_sha256_once, [] { g_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr); });
  return g_sha256;
}

// ctx := SHA-256 state after one block of key ^ pad.
bool start_padded(EVP_MD_CTX* ctx, const EVP_MD* md, const unsigned char (&key)[kBlock],
                  unsigned char pad) {
  unsigned char block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key[i] ^ pad;
  const bool ok =
      EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, block, kBlock) == 1;
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

bool schedule_key(MacCtx& m, const EVP_MD* md, const void* key, std::size_t len) {
  // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
  unsigned char block[kBlock] = {};
  bool ok = true;
  if (len > kBlock) {
    ok = EVP_Digest(key, len, block, nullptr, md, nullptr) == 1;
  } else if (len > 0) {
    std::memcpy(block, key, len);
  }
  ok = ok && start_padded(m.inner, md, block, 0x36) && start_padded(m.outer, md, block, 0x5c);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

class PosixCrypto final : public Crypto {
 public:
  void crypto_open_provider() noexcept override { sha256(); }

  MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept override {
    const EVP_MD* md = sha256();
    if (!md) return nullptr;
    auto* m = new (std::nothrow) MacCtx;
    if (!m) return nullptr;
    m->inner = EVP_MD_CTX_new();
    m->outer = EVP_MD_CTX_new();
    m->work = EVP_MD_CTX_new();
    if (!m->inner || !m->outer || !m->work || !schedule_key(*m, md, key, len) ||
        !crypto_mac_restart(m)) {
      delete m;
      return nullptr;
    }
    return m;
  }

  bool crypto_mac_restart(MacCtx* m) noexcept override {
    if (!m) return false;
    m->failed = EVP_MD_CTX_copy_ex(m->work, m->inner) != 1;
    return !m->failed;
  }

  void crypto_mac_feed(MacCtx* m, const void* data, std::size_t len) noexcept override {
    if (m && !m->failed && len && EVP_DigestUpdate(m->work, data, len) != 1) m->failed = true;
  }

  bool crypto_mac_finish(MacCtx* m, std::uint8_t out[32]) noexcept override {
    unsigned char inner_digest[32];
    const bool ok = m && !m->failed && EVP_DigestFinal_ex(m->work, inner_digest, nullptr) == 1 &&
                    EVP_MD_CTX_copy_ex(m->work, m->outer) == 1 &&
                    EVP_DigestUpdate(m->work, inner_digest, sizeof inner_digest) == 1 &&
                    EVP_DigestFinal_ex(m->work, out, nullptr) == 1;
    if (m) m->failed = true;  // finished: nothing more until a restart
    return ok;
  }

  void crypto_mac_destroy(MacCtx* m) noexcept override { delete m; }

  bool crypto_random(void* buf, std::size_t n) noexcept override {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ssize_t r = ::getrandom(p, n, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
};

}  // namespace

Crypto& crypto() noexcept {
  static NoDestructor<PosixCrypto> instance;
  return *instance;
}

}  // namespace posix
}  // namespace qn
