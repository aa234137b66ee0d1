// In-process cost of the digests a command pays: the request signature check and the
// signed reply, each one hmac_hex under the 32-byte session key.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "session/digest.h"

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

void BM_RequestSignature(benchmark::State& state) {
  open_provider();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qn::hmac_hex(kSessionKey, sizeof kSessionKey, kFileText));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestSignature);

void BM_ReplySignature(benchmark::State& state) {
  open_provider();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qn::hmac_hex(kSessionKey, sizeof kSessionKey, kHaveText));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplySignature);

// Both digests of one answered HAS, with the constant-time check between them.
void BM_TwoHmacsPerCommand(benchmark::State& state) {
  open_provider();
  const std::string expected = qn::hmac_hex(kSessionKey, sizeof kSessionKey, kFileText);
  for (auto _ : state) {
    std::string sig = qn::hmac_hex(kSessionKey, sizeof kSessionKey, kFileText);
    benchmark::DoNotOptimize(qn::hex64_equal(sig.c_str(), expected.c_str()));
    benchmark::DoNotOptimize(qn::hmac_hex(kSessionKey, sizeof kSessionKey, kHaveText));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoHmacsPerCommand);

}  // namespace

BENCHMARK_MAIN();
