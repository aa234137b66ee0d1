#include "platform/win32/win32.h"

#include <bcrypt.h>  // needs the windows.h types first

#include <climits>
#include <mutex>
#include <new>

#include "platform/no_destructor.h"

namespace qn {

// A keyed hash object that is reused for every message: CNG schedules the key when the
// object is created. With BCRYPT_HASH_REUSABLE_FLAG a finished object is back at its keyed
// start; where the flag is not known (before Windows 8), a never-fed keyed object is kept
// and duplicated for each message instead.
struct MacCtx {
  BCRYPT_HASH_HANDLE hash = nullptr;      // the message in progress
  BCRYPT_HASH_HANDLE pristine = nullptr;  // without the flag: the keyed start to duplicate
  bool fed = false;                       // bytes went in since the keyed start
  bool failed = false;                    // the message in progress can give no digest

  ~MacCtx() {
    if (hash) ::BCryptDestroyHash(hash);
    if (pristine) ::BCryptDestroyHash(pristine);
  }
};

namespace win32 {
namespace {

bool nt_ok(NTSTATUS s) { return s >= 0; }

// One provider for the process, used by every thread without a lock (CNG allows that).
std::once_flag g_open_once;
BCRYPT_ALG_HANDLE g_provider = nullptr;

BCRYPT_ALG_HANDLE provider() {
  std::call_once(g_open_once, [] {
    if (!nt_ok(::BCryptOpenAlgorithmProvider(&g_provider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      g_provider = nullptr;
  });
  return g_provider;
}

bool random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!nt_ok(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

class Win32Crypto final : public Crypto {
 public:
  void crypto_open_provider() noexcept override { provider(); }

  MacCtx* crypto_mac_create(const void* key, std::size_t len) noexcept override {
    BCRYPT_ALG_HANDLE alg = provider();
    if (!alg || len > ULONG_MAX) return nullptr;
    auto* ctx = new (std::nothrow) MacCtx;
    if (!ctx) return nullptr;
    // CNG wants a writable pointer but only reads the key.
    auto* secret = static_cast<PUCHAR>(const_cast<void*>(key));
    const auto klen = static_cast<ULONG>(len);
    if (nt_ok(::BCryptCreateHash(alg, &ctx->hash, nullptr, 0, secret, klen,
                                 BCRYPT_HASH_REUSABLE_FLAG)))
      return ctx;
    ctx->hash = nullptr;
    if (!nt_ok(::BCryptCreateHash(alg, &ctx->pristine, nullptr, 0, secret, klen, 0)) ||
        !nt_ok(::BCryptDuplicateHash(ctx->pristine, &ctx->hash, nullptr, 0, 0))) {
      ctx->hash = nullptr;
      delete ctx;
      return nullptr;
    }
    return ctx;
  }

  bool crypto_mac_restart(MacCtx* ctx) noexcept override {
    if (!ctx) return false;
    if (ctx->pristine) {
      if (ctx->hash) ::BCryptDestroyHash(ctx->hash);
      ctx->hash = nullptr;
      ctx->failed = !nt_ok(::BCryptDuplicateHash(ctx->pristine, &ctx->hash, nullptr, 0, 0));
      if (ctx->failed) ctx->hash = nullptr;
    } else if (ctx->fed || ctx->failed) {
      // A reusable object goes back to its keyed start only by finishing; after a failed
      // call only a finish that succeeds says it is there.
      std::uint8_t discard[32];
      ctx->failed = !nt_ok(::BCryptFinishHash(ctx->hash, discard, sizeof discard, 0));
    }
    ctx->fed = false;
    return !ctx->failed;
  }

  void crypto_mac_feed(MacCtx* ctx, const void* data, std::size_t len) noexcept override {
    if (!ctx || ctx->failed) return;
    ctx->fed = true;
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (len > 0) {
      ULONG chunk = len > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(len);
      if (!nt_ok(::BCryptHashData(ctx->hash, p, chunk, 0))) {
        ctx->failed = true;
        return;
      }
      p += chunk;
      len -= chunk;
    }
  }

  bool crypto_mac_finish(MacCtx* ctx, std::uint8_t out[32]) noexcept override {
    const bool ok = ctx && !ctx->failed && nt_ok(::BCryptFinishHash(ctx->hash, out, 32, 0));
    if (ctx) {
      ctx->fed = false;
      // A duplicated object is spent once finished; a reusable one is at its keyed start.
      if (!ok || ctx->pristine) ctx->failed = true;
    }
    return ok;
  }

  void crypto_mac_destroy(MacCtx* ctx) noexcept override { delete ctx; }

  bool crypto_random(void* buf, std::size_t n) noexcept override { return random_bytes(buf, n); }
};

}  // namespace

Crypto& crypto() noexcept {
  static NoDestructor<Win32Crypto> instance;
  return *instance;
}

}  // namespace win32
}  // namespace qn
