#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/posix.h"

namespace qn {

// The opaque computation handed out by crypto_mac_create.
struct MacCtx {
  EVP_MAC_CTX* ctx;
};

namespace posix {
namespace {

EVP_MAC* g_hmac = nullptr;
std::once_flag g_hmac_once;

EVP_MAC* hmac_provider() {
  std::call_once(g_hmac_once, [] { g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr); });
  return g_hmac;
}

// A context with the digest already chosen, one per thread: duplicating it for each
// computation avoids looking SHA-256 up by name every time.
EVP_MAC_CTX* thread_template() {
  thread_local struct Holder {
    EVP_MAC_CTX* ctx = nullptr;
    ~Holder() { EVP_MAC_CTX_free(ctx); }
  } holder;
  if (!holder.ctx) {
    EVP_MAC* mac = hmac_provider();
    if (!mac) return nullptr;
    holder.ctx = EVP_MAC_CTX_new(mac);
    if (!holder.ctx) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(holder.ctx, params) != 1) {
      EVP_MAC_CTX_free(holder.ctx);
      holder.ctx = nullptr;
    }
  }
  return holder.ctx;
}

class PosixCrypto final : public Crypto {
 public:
  void crypto_open_provider() noexcept override { hmac_provider(); }

  MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept override {
    EVP_MAC_CTX* base = thread_template();
    if (!base) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(base);
    if (!ctx) return nullptr;
    static const unsigned char kNoKey = 0;
    // A null key would mean "keep the previous key"; an empty key must still be a key.
    const unsigned char* k = len ? static_cast<const unsigned char*>(key) : &kNoKey;
    if (EVP_MAC_init(ctx, k, len, nullptr) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    MacCtx* m = new (std::nothrow) MacCtx{ctx};
    if (!m) EVP_MAC_CTX_free(ctx);
    return m;
  }

  void crypto_mac_feed(MacCtx* m, const void* data, std::size_t len) noexcept override {
    if (m && len) EVP_MAC_update(m->ctx, static_cast<const unsigned char*>(data), len);
  }

  void crypto_mac_finish(MacCtx* m, std::uint8_t out[32]) noexcept override {
    std::size_t n = 0;
    if (!m || EVP_MAC_final(m->ctx, out, &n, 32) != 1 || n != 32) {
      // A digest that could not be computed must not match anything a peer can send, as
      // a fixed value (all zeros) would.
      if (!crypto_random(out, 32)) {
        for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(0xA5 ^ i);
      }
    }
  }

  void crypto_mac_destroy(MacCtx* m) noexcept override {
    if (!m) return;
    EVP_MAC_CTX_free(m->ctx);
    delete m;
  }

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
  static PosixCrypto instance;
  return instance;
}

}  // namespace posix
}  // namespace qn
