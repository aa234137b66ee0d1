// In-process cost of the digests a command pays: the request signature check and the
// signed reply, each an HMAC-SHA256 under the 32-byte session key, written as hex.
//
// BM_TwoDigests/<variant> does the whole pair (request digest, hex64_equal, reply digest) in
// several ways, so the HAS figure can be set against the fastest of them:
//   hmac_hex        qn::hmac_hex, which schedules the key for every message
//   keyed_digest    qn::KeyedDigest, the key scheduled once (what the command loop uses)
//   evp_mac_reinit  OpenSSL directly: one keyed EVP_MAC_CTX, re-initialised with a null key
//   evp_md_copy     OpenSSL directly: inner and outer EVP_MD_CTX states after the key,
//                   copied for every message
// BM_DigestFloor/sha256_copy does the same with OpenSSL's low-level SHA256_CTX states copied
// by value: no allocation and no dispatch at all. Those calls are deprecated in OpenSSL 3,
// so the server cannot be built on them; the figure shows what the machine could do.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init and friends, for the sha256_copy floor only
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "wire/digest.h"

namespace {

const std::uint8_t kSessionKey[32] = {
    0x3c, 0x91, 0x0e, 0x57, 0xa4, 0x6b, 0xd2, 0x18, 0x7f, 0x25, 0xc8, 0x40, 0x9d, 0xe3, 0x5a, 0x01,
    0x66, 0xb7, 0x2e, 0xf4, 0x83, 0x1d, 0x99, 0xca, 0x05, 0x72, 0xab, 0x3f, 0xe8, 0x54, 0x10, 0xcd};

// A typical HAS line's fields: request number, size, mtime, name_hex of IMG_20240429_1234.jpg.
const std::string kFileText =
    "file|48213|2457812|1714397045|494d475f32303234303432395f313233342e6a7067";
const std::string kHaveText = "have|48213";

void open_provider() {
  static const bool once = (qn::platform().crypto->crypto_open_provider(), true);
  (void)once;
}

void write_hex(const unsigned char* d, char (&out)[65]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0x0F];
  }
  out[64] = '\0';
}

// One way of computing HMAC-SHA256 hex under the session key; the benchmark body is shared.
template <class Variant>
void two_digests(benchmark::State& state) {
  open_provider();
  Variant v;
  char expected[65], sig[65], reply[65];
  v.hex(kFileText, expected);
  for (auto _ : state) {
    v.hex(kFileText, sig);
    benchmark::DoNotOptimize(qn::hex64_equal(sig, expected));
    v.hex(kHaveText, reply);
    benchmark::DoNotOptimize(reply);
  }
  if (std::strcmp(expected, qn::hmac_hex(kSessionKey, sizeof kSessionKey, kFileText).c_str()) != 0)
    state.SkipWithError("wrong digest");
  state.SetItemsProcessed(state.iterations());
}

struct PerMessageKey {
  void hex(const std::string& m, char (&out)[65]) {
    qn::hmac_hex(kSessionKey, sizeof kSessionKey, m, out);
  }
};

struct Keyed {
  qn::KeyedDigest d{kSessionKey, sizeof kSessionKey};
  void hex(const std::string& m, char (&out)[65]) { d.hex(m, out); }
};

struct EvpMacReinit {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EvpMacReinit() {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, kSessionKey, sizeof kSessionKey, params);
  }
  ~EvpMacReinit() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  void hex(const std::string& m, char (&out)[65]) {
    unsigned char d[32];
    std::size_t n = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MAC_final(ctx, d, &n, sizeof d);
    write_hex(d, out);
  }
};

void pads(unsigned char (&ipad)[64], unsigned char (&opad)[64]) {
  unsigned char block[64] = {};
  std::memcpy(block, kSessionKey, sizeof kSessionKey);
  for (int i = 0; i < 64; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
}

struct EvpMdCopy {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  EvpMdCopy() {
    unsigned char ipad[64], opad[64];
    pads(ipad, opad);
    EVP_DigestInit_ex(inner, md, nullptr);
    EVP_DigestUpdate(inner, ipad, 64);
    EVP_DigestInit_ex(outer, md, nullptr);
    EVP_DigestUpdate(outer, opad, 64);
  }
  ~EvpMdCopy() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(work);
    EVP_MD_free(md);
  }
  void hex(const std::string& m, char (&out)[65]) {
    unsigned char d[32];
    EVP_MD_CTX_copy_ex(work, inner);
    EVP_DigestUpdate(work, m.data(), m.size());
    EVP_DigestFinal_ex(work, d, nullptr);
    EVP_MD_CTX_copy_ex(work, outer);
    EVP_DigestUpdate(work, d, sizeof d);
    EVP_DigestFinal_ex(work, d, nullptr);
    write_hex(d, out);
  }
};

struct Sha256Copy {
  SHA256_CTX inner, outer;
  Sha256Copy() {
    unsigned char ipad[64], opad[64];
    pads(ipad, opad);
    SHA256_Init(&inner);
    SHA256_Update(&inner, ipad, 64);
    SHA256_Init(&outer);
    SHA256_Update(&outer, opad, 64);
  }
  void hex(const std::string& m, char (&out)[65]) {
    unsigned char d[32];
    SHA256_CTX c = inner;
    SHA256_Update(&c, m.data(), m.size());
    SHA256_Final(d, &c);
    c = outer;
    SHA256_Update(&c, d, sizeof d);
    SHA256_Final(d, &c);
    write_hex(d, out);
  }
};

BENCHMARK(two_digests<PerMessageKey>)->Name("BM_TwoDigests/hmac_hex");
BENCHMARK(two_digests<Keyed>)->Name("BM_TwoDigests/keyed_digest");
BENCHMARK(two_digests<EvpMacReinit>)->Name("BM_TwoDigests/evp_mac_reinit");
BENCHMARK(two_digests<EvpMdCopy>)->Name("BM_TwoDigests/evp_md_copy");
BENCHMARK(two_digests<Sha256Copy>)->Name("BM_DigestFloor/sha256_copy");

// The handshake's three digests under the phone's key, and the partial file's name: one
// message per key, so these pay the key schedule every time.
void BM_RequestSignature(benchmark::State& state) {
  open_provider();
  char out[65];
  for (auto _ : state) {
    qn::hmac_hex(kSessionKey, sizeof kSessionKey, kFileText, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestSignature);

}  // namespace

BENCHMARK_MAIN();
