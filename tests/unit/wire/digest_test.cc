#include "wire/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"

namespace qn {
namespace {

struct MacCase {
  const char* name;
  std::string key;
  std::string message;
  const char* hex;  // RFC 4231 gives case 5 cut to 128 bits: compare that prefix only
};

std::string bytes(int value, int count) { return std::string(count, static_cast<char>(value)); }

std::string counting_key() {
  std::string k;
  for (int i = 1; i <= 25; ++i) k.push_back(static_cast<char>(i));
  return k;
}

const std::vector<MacCase>& vectors() {
  static const std::vector<MacCase> cases = {
      // clang-format off
      {"rfc4231 case 1", bytes(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 3", bytes(0xaa, 20), bytes(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"rfc4231 case 4", counting_key(), bytes(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"rfc4231 case 5", bytes(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"rfc4231 case 6", bytes(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231 case 7", bytes(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty message", "key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
      {"empty key and message", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // clang-format on
  return cases;
}

TEST(HmacHex, MatchesPublishedVectors) {
  platform().crypto->crypto_open_provider();
  for (const MacCase& c : vectors()) {
    std::string got = hmac_hex(c.key.data(), c.key.size(), c.message);
    ASSERT_EQ(got.size(), 64u) << c.name;
    std::string want = c.hex;
    EXPECT_EQ(got.substr(0, want.size()), want) << c.name;
  }
}

// One key, many messages: each starts from the keyed state, whatever came before it (a
// longer message, an empty one, the raw form), so no message sees another's bytes.
TEST(KeyedDigest, EveryMessageStartsFromTheKey) {
  const std::string longer(200, 'x');
  for (const MacCase& c : vectors()) {
    SCOPED_TRACE(c.name);
    KeyedDigest kd(c.key.data(), c.key.size());
    ASSERT_TRUE(kd.usable());
    const std::string want = c.hex;
    char out[65];
    for (const std::string& before : {std::string(), longer, c.message}) {
      kd.hex(before, out);
      EXPECT_EQ(std::string(out), hmac_hex(c.key.data(), c.key.size(), before));
      kd.hex(c.message, out);
      EXPECT_EQ(std::string(out).substr(0, want.size()), want) << "after " << before.size();
      const Digest d = kd.digest(c.message);
      EXPECT_EQ(to_hex(d.data(), d.size()).substr(0, want.size()), want);
    }
  }
}

// A message whose restart fails gets a value nothing matches; the next one is right again.
TEST(KeyedDigest, AFailedRestartSpoilsOnlyItsOwnMessage) {
  test::FaultPlatform fp;
  fp.arm(test::Op::crypto_mac_restart, {.nth = 1});
  ScopedPlatform use(fp.platform());
  const MacCase& c = vectors()[1];
  KeyedDigest kd(c.key.data(), c.key.size());
  char first[65], spoilt[65], again[65];
  kd.hex(c.message, first);  // the first message needs no restart
  kd.hex(c.message, spoilt);
  kd.hex(c.message, again);
  EXPECT_EQ(fp.hits(test::Op::crypto_mac_restart), 1);
  EXPECT_EQ(std::string(first), c.hex);
  EXPECT_EQ(std::string(spoilt), std::string(64, '\n'));
  EXPECT_FALSE(hex64_equal(spoilt, c.hex));
  EXPECT_EQ(std::string(again), c.hex);

  fp.arm(test::Op::crypto_mac_restart, {.nth = 1, .persistent = true});
  const Digest a = kd.digest(c.message), b = kd.digest(c.message);
  EXPECT_NE(to_hex(a.data(), a.size()), c.hex);
  EXPECT_NE(a, b);
}

// The session key and the upload digest are fed in pieces; any split must give the digest
// of the whole.
TEST(Hmac, PiecesGiveTheDigestOfTheWhole) {
  platform().crypto->crypto_open_provider();
  const std::string key = bytes(0xaa, 131);
  const std::string text = "session|phone|0123456789abcdef0123456789abcdef|cafe";
  const std::string whole = hmac_hex(key.data(), key.size(), text);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, text.size()}) {
    Hmac mac(key.data(), key.size());
    mac.feed(text.substr(0, cut));
    mac.feed(text.substr(cut));
    Digest d = mac.finish();
    EXPECT_EQ(to_hex(d.data(), d.size()), whole) << "cut at " << cut;
  }
}

// A provider that cannot make a computation (it was never opened, or memory ran out).
class NoMacCrypto final : public ForwardingCrypto {
 public:
  NoMacCrypto() : ForwardingCrypto(*os_platform().crypto) {}
  MacCtx* crypto_mac_create(const void*, std::size_t) noexcept override { return nullptr; }
};

// Without a provider nothing a phone sends may pass a check: not the 64 zeros of an empty
// digest, not a proof computed under the key, and the session key must not be guessable.
TEST(HmacHex, AnUnusableProviderMatchesNothingAPeerCanSend) {
  NoMacCrypto none;
  Platform p = os_platform();
  p.crypto = &none;
  ScopedPlatform use(p);
  const std::string key = "secret";
  const std::string text = "client|phone|0123456789abcdef0123456789abcdef|cafe";
  const std::string out = hmac_hex(key.data(), key.size(), text);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.find_first_not_of('\n'), std::string::npos);
  const std::string zeros(64, '0');
  EXPECT_FALSE(hex64_equal(zeros.c_str(), out.c_str()));
  Hmac a(key.data(), key.size()), b(key.data(), key.size());
  const Digest da = a.finish(), db = b.finish();
  EXPECT_NE(da, Digest{});
  EXPECT_NE(da, db);
}

// A provider whose digests cannot be finished, with or without a random generator.
class UnfinishedMacCrypto final : public ForwardingCrypto {
 public:
  UnfinishedMacCrypto() : ForwardingCrypto(*os_platform().crypto) {}
  bool refuse_random = false;

  bool crypto_mac_finish(MacCtx* ctx, std::uint8_t out[32]) noexcept override {
    ForwardingCrypto::crypto_mac_finish(ctx, out);  // the true digest, left in out
    return false;
  }
  bool crypto_random(void* buf, std::size_t n) noexcept override {
    return !refuse_random && ForwardingCrypto::crypto_random(buf, n);
  }
};

// What the layer leaves in the output of a failed finish is no digest, even when it looks
// like the right one: it must match neither the true digest nor zeros.
TEST(Hmac, ADigestThatCannotBeFinishedMatchesNothing) {
  const std::string key = "secret", text = "data|rest of the file";
  const std::string truth = hmac_hex(key.data(), key.size(), text);
  for (bool refuse_random : {false, true}) {
    SCOPED_TRACE(refuse_random ? "no random generator either" : "random generator works");
    UnfinishedMacCrypto broken;
    broken.refuse_random = refuse_random;
    Platform p = os_platform();
    p.crypto = &broken;
    ScopedPlatform use(p);

    Hmac a(key.data(), key.size()), b(key.data(), key.size());
    a.feed(text);
    b.feed(text);
    KeyedDigest kd(key.data(), key.size());
    char kd_hex[65];
    kd.hex(text, kd_hex);
    const Digest da = a.finish(), db = b.finish(), dk = kd.digest(text);
    for (const Digest& d : {da, dk}) {
      EXPECT_NE(to_hex(d.data(), d.size()), truth);
      EXPECT_NE(d, Digest{});
    }
    EXPECT_FALSE(hex64_equal(kd_hex, truth.c_str()));
    if (!refuse_random) {
      EXPECT_NE(da, db) << "a failed digest is unpredictable";
    }
  }
}

TEST(Hex64Equal, OnlyTwoEqualTextsOf64Characters) {
  const std::string a = "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0";
  std::string last = a;
  last[63] = '1';
  std::string first = a;
  first[0] = '6';
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string x, y;
    bool equal;
  };
  const Case cases[] = {
      // clang-format off
      {"same text", a, a, true},
      {"last character differs", a, last, false},
      {"first character differs", a, first, false},
      {"63 against 64", a.substr(0, 63), a, false},
      {"64 against 63", a, a.substr(0, 63), false},
      {"two equal 65s", a + "0", a + "0", false},
      {"64 against 65 with the same start", a, a + "0", false},
      {"upper against lower case", upper, a, false},
      {"two empty texts", "", "", false},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(hex64_equal(c.x.c_str(), c.y.c_str()), c.equal) << c.name;
}

}  // namespace
}  // namespace qn
